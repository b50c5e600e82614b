// Where the keyboard goes when the source panel disables or replaces the control that has it.
import { describe, expect, it } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { nextTick } from 'vue';
import {
  DOWN, UP, host, wrapper, pairReply, mountApp, loadedApp, usePageFixture,
} from '../testing/pageFixture.js';

usePageFixture();

const element = (selector) => document.querySelector(selector);
const focused = () => {
  const el = document.activeElement;
  return !el || el === document.body ? 'nothing' : el.className || el.id;
};

// Chromium and WebKitGTK move the focus off a control that became disabled on their next
// rendering step. happy-dom leaves it there and will not blur a disabled control, so the step
// enables the control for the moment of the blur.
function renderingStep() {
  const el = document.activeElement;
  if (!el?.disabled) return;
  el.disabled = false;
  el.blur();
  el.disabled = true;
}

async function press(selector) {
  element(selector).focus();
  await wrapper.find(selector).trigger('click');
  await nextTick();
  renderingStep();
}

const SWAP = '.source-actions button:first-child';
const drop = (paths) => host.emit('drag-drop', { type: 'drop', paths, position: { x: 1, y: 1 } });

describe('the keyboard when its control is replaced', () => {
  it.each([
    ['chosen', () => press('.drop-target')],
    ['dropped', async () => {
      element('.drop-target').focus();
      drop([UP, DOWN]);
    }],
  ])('goes from the drop target to "Choose another pair" once a %s pair shows', async (_, load) => {
    await mountApp();
    await load();
    await flushPromises();
    expect(element('.source-card')).not.toBeNull();
    expect(focused()).toBe('text-button choose-another');
  });

  it('goes from Remove to the drop target', async () => {
    await loadedApp();
    await press('.remove-source-button');
    expect(focused()).toBe('drop-target');
  });
});

describe('the keyboard when its control is disabled', () => {
  it.each([
    ['Swap', SWAP, () => press(SWAP)],
    ['Remove', '.remove-source-button', async () => {
      element('.remove-source-button').focus();
      drop(['/x/b_up.jpg', '/x/b_down.jpg']);
      await nextTick();
      renderingStep();
    }],
  ])('comes back to %s once the new pair is loaded', async (_name, selector, start) => {
    await loadedApp();
    host.hold('inspect_pair');
    await start();
    expect(element(selector).disabled).toBe(true);
    expect(focused()).toBe('nothing');
    host.release('inspect_pair', pairReply({ upPath: DOWN, downPath: UP }));
    await flushPromises();
    expect(element(selector).disabled).toBe(false);
    expect(document.activeElement).toBe(element(selector));
  });

  it('comes back after a failed load too', async () => {
    await loadedApp();
    host.hold('inspect_pair');
    await press(SWAP);
    host.release('inspect_pair', 'unreadable', false);
    await flushPromises();
    expect(document.activeElement).toBe(element(SWAP));
  });
});

describe('the keyboard elsewhere', () => {
  it('stays on a control the user reached while Swap was disabled', async () => {
    await loadedApp();
    host.hold('inspect_pair');
    await press(SWAP);
    element('#width').focus();
    host.release('inspect_pair', pairReply({ upPath: DOWN, downPath: UP }));
    await flushPromises();
    expect(focused()).toBe('width');
  });

  it('is not moved by a load the drop target did not have it for', async () => {
    await mountApp();
    element('#width').focus();
    drop([UP, DOWN]);
    await flushPromises();
    expect(element('.source-card')).not.toBeNull();
    expect(focused()).toBe('width');
  });

  it('is not given to anything when nothing had it', async () => {
    await loadedApp();
    await wrapper.find('.remove-source-button').trigger('click');
    await nextTick();
    expect(focused()).toBe('nothing');
  });
});
