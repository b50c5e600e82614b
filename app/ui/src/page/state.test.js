// The values derived from the page's state.
import { describe, expect, it } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { nextTick } from 'vue';
import {
  DOWN, UP, host, wrapper, pairReply, previewReply, mountApp, loadedApp, usePageFixture,
} from '../testing/pageFixture.js';

usePageFixture();

describe('derived values', () => {
  it('status text follows the busy flags in order', async () => {
    const page = await mountApp({ inspect_pair: 'hold', render_preview: 'hold', start_export: 'hold' });
    expect(page.derived.statusText.value).toBe('Waiting for a fisheye pair');
    const load = page.pairs.loadPair(UP, DOWN);
    expect(page.derived.statusText.value).toBe('Inspecting source files…');
    host.held.inspect_pair[0].resolve(pairReply({ upPath: UP, downPath: DOWN }));
    await flushPromises();
    expect(page.state.inspecting && page.state.rendering).toBe(true);
    expect(page.derived.statusText.value).toBe('Rendering preview…');
    host.emit('job-progress', { jobId: 'r1', stage: 'align', progress: 30, message: 'Aligning' });
    expect(page.derived.statusText.value).toBe('Aligning');
    host.held.render_preview[0].resolve(previewReply());
    await load;
    expect(page.derived.statusText.value).toBe('Ready to export');
    expect(page.preview.previewSrc.value).toBe(`http://asset.localhost/${encodeURIComponent('/cache/previews/p.jpg')}?v=1`);
    expect(page.derived.canExport.value).toBe(true);
    page.exportJob.exportPanorama();
    await flushPromises();
    expect(page.derived.statusText.value).toBe('Starting export…');
    expect(page.derived.canExport.value).toBe(false);
  });

  it('a running preview does not show the previous run\'s last message', async () => {
    const page = await loadedApp({ render_preview: 'hold' });
    host.emit('job-progress', { jobId: 'r1', stage: 'done', progress: 100, message: 'Preview ready' });
    host.held.render_preview[0].resolve(previewReply());
    await flushPromises();
    expect(page.derived.statusText.value).toBe('Ready to export');
    page.preview.requestPreview();
    await nextTick();
    expect(page.derived.statusText.value).toBe('Rendering preview…');
    expect(wrapper.find('.render-overlay p').text()).toBe('Rendering preview…');
    expect(wrapper.find('.status-lines strong').text()).toBe('Rendering preview…');
  });

  it('has no preview address without a preview', async () => {
    const page = await loadedApp();
    expect(page.preview.previewSrc.value.endsWith('?v=1')).toBe(true);
    host.handlers.inspect_pair = () => { throw 'x'; };
    await page.pairs.loadPair(UP, DOWN);
    expect(page.state.previewVersion).toBe(1);
    expect(page.preview.previewSrc.value).toBe('');
    expect(page.derived.canExport.value).toBe(false);
  });
});
