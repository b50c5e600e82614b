// What the components show of the page: its texts as text, the canvas's live properties.
import { describe, expect, it } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { nextTick } from 'vue';
import {
  DOWN, UP, wrapper, pairReply, mountApp, usePageFixture,
} from './testing/pageFixture.js';

usePageFixture();

describe('view', () => {
  it('shows names and messages as text', async () => {
    const page = await mountApp({
      inspect_pair: (a) => pairReply(a, { warnings: ['<img src=x onerror=alert(1)>'] }),
    });
    await page.pairs.loadPair('/p/<b>bold<b>_up.jpg', '/p/x_down.jpg');
    page.state.errorMessage = '<i>boom</i>';
    await nextTick();
    expect(wrapper.find('b').exists()).toBe(false);
    expect(wrapper.find('i').exists()).toBe(false);
    expect(wrapper.find('.warning-stack img').exists()).toBe(false);
    expect(wrapper.find('.source-card strong').text()).toContain('<b>bold<b>_up.jpg');
    expect(wrapper.find('.message.error span').text()).toBe('<i>boom</i>');
  });

  it('feeds the canvas live properties', async () => {
    const page = await mountApp();
    const canvas = () => wrapper.findComponent({ name: 'SpherePreviewCanvas' });
    expect(canvas().props()).toMatchObject({ src: '', baseExposureEv: 0, renderProfileId: 'neutral-v1',
      iso: 0, yawDegrees: 0 });
    page.pairs.loadPair(UP, DOWN);
    await flushPromises();
    page.state.settings.sphere.rollDegrees = 33;
    page.state.settings.color.clarity = 12;
    await nextTick();
    expect(canvas().props()).toMatchObject({ src: page.preview.previewSrc.value, yawDegrees: 12, pitchDegrees: -3,
      rollDegrees: 33, baseExposureEv: 0.3, renderProfileId: 'dji-avata360-natural-v1', iso: 100 });
    expect(canvas().props('color').clarity).toBe(12);
    canvas().vm.$emit('unavailable');
    expect(page.state.deferDisplayRender).toBe(false);
    canvas().vm.$emit('ready');
    expect(page.state.deferDisplayRender).toBe(true);
  });
});
