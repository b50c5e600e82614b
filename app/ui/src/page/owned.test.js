// What the page's modules set going ends with their scope: nothing fires after the page is gone.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { useFrame, useHostListener, useTimer } from './owned.js';
import { deferred } from '../testing/deferred.js';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame',
    'cancelAnimationFrame'] });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('owned by a scope', () => {
  it.each([
    ['a pending timer', () => {
      const fired = vi.fn();
      const timer = useTimer();
      timer.start(fired, 100);
      return { fired, advance: () => vi.advanceTimersByTime(1000) };
    }],
    ['a requested frame', () => {
      const fired = vi.fn();
      useFrame(fired).request();
      return { fired, advance: () => vi.advanceTimersToNextFrame() };
    }],
  ])('%s never runs once the scope ended', (_name, make) => {
    const scope = effectScope(true);
    const { fired, advance } = scope.run(make);
    scope.stop();
    advance();
    expect(fired).not.toHaveBeenCalled();
  });

  it('a timer started again replaces the pending one and tells whether one was pending', () => {
    const fired = vi.fn();
    const timer = useTimer();
    timer.start(() => fired('first'), 100);
    timer.start(() => fired('second'), 100);
    vi.advanceTimersByTime(100);
    expect(fired.mock.calls).toEqual([['second']]);
    expect(timer.stop()).toBe(false);
    timer.start(fired, 10);
    expect(timer.stop()).toBe(true);
  });

  it('a frame asked for twice runs once', () => {
    const fired = vi.fn();
    const frame = useFrame(fired);
    frame.request();
    frame.request();
    vi.advanceTimersToNextFrame();
    vi.advanceTimersToNextFrame();
    expect(fired).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['active before the end', true],
    ['active only after the end', false],
  ])('a subscription %s is ended with the scope', async (_name, activeFirst) => {
    const stop = vi.fn();
    const subscription = deferred();
    const scope = effectScope(true);
    const listener = scope.run(() => useHostListener(() => subscription.promise));
    const registered = listener.register();
    if (activeFirst) {
      subscription.resolve(stop);
      await registered;
      expect(stop).not.toHaveBeenCalled();
      scope.stop();
    } else {
      scope.stop();
      subscription.resolve(stop);
      await registered;
    }
    expect(stop).toHaveBeenCalledTimes(1);
  });
});
