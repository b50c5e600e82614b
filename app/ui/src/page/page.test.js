// The page's mount: its listeners, the capabilities, and their end with the page.
import { describe, expect, it, vi } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { nextTick } from 'vue';
import {
  DOWN, UP, host, installHost, mountPage, unmountPage, mountApp, loadedApp, stageElement, pointer,
  usePageFixture,
} from '../testing/pageFixture.js';

usePageFixture();

describe('mount', () => {
  it('registers the drop listener and the four event listeners, then reads capabilities',
    async () => {
      let registeredBefore = null;
      const page = await mountApp({ get_capabilities: () => {
        registeredBefore = [...host.listenOrder];
        return { gpuBackend: 'vulkan', rawSupport: true, outputFormats: ['jpg'],
          maxOutputWidth: 16384 };
      } });
      expect(registeredBefore).toEqual(['drag-drop', 'job-progress', 'job-complete', 'job-failed',
        'show-about']);
      expect(host.calls.map((c) => c.command)).toEqual(['get_capabilities']);
      expect(page.state.capabilities.maxOutputWidth).toBe(16384);
      unmountPage();
      expect(host.stopped).toEqual(['drag-drop', 'job-progress', 'job-complete', 'job-failed',
        'show-about']);
    });

  it('stays listening after a failed first get_capabilities and asks again on the next load',
    async () => {
      let asked = 0;
      const page = await mountApp({ get_capabilities: () => {
        asked += 1;
        if (asked === 1) throw 'worker missing';
        return { gpuBackend: 'vulkan', rawSupport: true, outputFormats: ['jpg'],
          maxOutputWidth: 12288 };
      } });
      expect(page.state.errorMessage).toBe('worker missing');
      expect(page.state.capabilities).toBe(null);
      expect(host.listenOrder).toEqual(['drag-drop', 'job-progress', 'job-complete', 'job-failed',
        'show-about']);
      host.emit('drag-drop', { type: 'drop', paths: [UP, DOWN], position: { x: 1, y: 1 } });
      await flushPromises();
      expect(host.commands('inspect_pair')).toHaveLength(1);
      expect(asked).toBe(2);
      expect(page.state.capabilities.maxOutputWidth).toBe(12288);
      await page.pairs.loadPair(UP, DOWN);
      expect(asked).toBe(2);

      // The export's events reach the page: the dialog ends in its result, not in "cancelled".
      await page.exportJob.exportPanorama();
      await flushPromises();
      host.emit('job-progress', { jobId: 'job-1', stage: 'encode', progress: 90, message: 'Encoding' });
      await nextTick();
      expect(document.body.querySelector('#export-progress-title').textContent).toBe('Encoding');
      host.emit('job-complete', { jobId: 'job-1', destination: '/out/DJI_0001.jpg' });
      await nextTick();
      expect(document.body.querySelector('.export-result-dialog.success .result-message').textContent)
        .toBe('DJI_0001.jpg was exported successfully.');
      host.emit('show-about', { version: '0.1.0' });
      await nextTick();
      expect(document.body.querySelector('.about-version').textContent).toBe('Version 0.1.0');
    });

  it('a failing registration stops none of the others', async () => {
    installHost();
    host.failListen['job-failed'] = 'no events';
    const page = await mountPage();
    expect(page.state.errorMessage).toBe('no events');
    expect(host.listenOrder).toEqual(['drag-drop', 'job-progress', 'job-complete', 'job-failed',
      'show-about']);
    expect(page.state.capabilities.maxOutputWidth).toBe(16384);
    host.emit('show-about', { version: '0.3.0' });
    expect(page.state.aboutOpen).toBe(true);
    unmountPage();
    expect(host.stopped).toEqual(['drag-drop', 'job-progress', 'job-complete', 'show-about']);
  });

  it('unmounting ends a pending preview request and a drag\'s next frame', async () => {
    const page = await loadedApp();
    const stage = stageElement();
    page.preview.schedulePreview();
    page.drag.beginDrag(pointer(stage, 0, 0));
    page.drag.trackDrag(pointer(stage, 100, 0));
    page.preview.schedulePreview();
    unmountPage();
    vi.advanceTimersToNextFrame();
    vi.advanceTimersByTime(1000);
    expect(page.state.settings.sphere.yawDegrees).toBe(12);
    expect(host.commands('render_preview')).toHaveLength(1);
  });
});
