// The number fields of the settings panel as the user types into them.
import { describe, expect, it, vi } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { nextTick } from 'vue';
import {
  UP, host, wrapper, pairReply, loadedApp, usePageFixture,
} from '../testing/pageFixture.js';

usePageFixture();

describe('number fields', () => {
  const field = (label) => wrapper.findAll('.advanced-grid label')
    .find((l) => l.text().startsWith(label)).find('input');

  it('show values rounded to their step while the state keeps them whole', async () => {
    const page = await loadedApp({ inspect_pair: (a) => pairReply(a, { suggestedSphere: {
      yawDegrees: 0, pitchDegrees: 0, rollDegrees: -0.30000305 } }) });
    page.state.calibrationOpen = true;
    await nextTick();
    expect(field('Sphere roll').element.value).toBe('-0.3');
    page.state.settings.sphere.rollDegrees = 44.88778054862837;
    page.state.settings.up.centerX = 0.0123456;
    page.state.settings.seamFeatherDegrees = -0.04;
    page.state.settings.outputWidth = 4097.4;
    await nextTick();
    expect(field('Sphere roll').element.value).toBe('44.9');
    expect(field('UP center X').element.value).toBe('0.012');
    expect(field('Seam width').element.value).toBe('0');
    expect(wrapper.find('input[aria-label="Panorama width in pixels"]').element.value).toBe('4097');
    expect(page.state.settings.sphere.rollDegrees).toBe(44.88778054862837);
  });

  it.each([
    ['an empty entry', ''],
    ['a partial entry', '-'],
  ])('never send %s and show the last valid value on blur', async (_name, entry) => {
    const page = await loadedApp();
    page.state.calibrationOpen = true;
    await nextTick();
    const fov = field('Fisheye FOV');
    fov.element.value = entry;
    await fov.trigger('input');
    await fov.trigger('change');
    await fov.trigger('blur');
    expect(fov.element.value).toBe('194');
    expect(page.state.settings.fovDegrees).toBe(194);
    vi.advanceTimersByTime(1000);
    await flushPromises();
    expect(host.commands('render_preview')).toHaveLength(1);
    expect(page.state.errorMessage).toBe('');
  });

  it('pass a valid entry on as typed and ask for a preview once it is committed', async () => {
    const page = await loadedApp();
    page.state.calibrationOpen = true;
    await nextTick();
    const fov = field('Fisheye FOV');
    fov.element.value = '190.24';
    await fov.trigger('input');
    expect(page.state.settings.fovDegrees).toBe(190.24);
    expect(fov.element.value).toBe('190.24');
    await fov.trigger('change');
    await fov.trigger('blur');
    expect(fov.element.value).toBe('190.2');
    vi.advanceTimersByTime(350);
    await flushPromises();
    expect(host.commands('render_preview').at(-1).args.settings.fovDegrees).toBe(190.24);
  });
});
