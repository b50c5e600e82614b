// Mounts the preview canvas alone with properties the test sets, and records its events.
import { createApp, h, reactive } from 'vue';
import SpherePreviewCanvas from '../../../src/components/SpherePreviewCanvas.vue';
import { neutralColor } from '../../../src/stitcher.js';

const props = reactive({
  src: '', yawDegrees: 0, pitchDegrees: 0, rollDegrees: 0, color: neutralColor(),
  baseExposureEv: 0, renderProfileId: 'neutral-v1', iso: 0,
});
const events = [];
const app = createApp({
  render: () => h(SpherePreviewCanvas, {
    ...props,
    onReady: () => events.push('ready'),
    onUnavailable: () => events.push('unavailable'),
  }),
});
app.mount('#stage');
window.__harness = { props, events, neutralColor, unmount: () => app.unmount() };
