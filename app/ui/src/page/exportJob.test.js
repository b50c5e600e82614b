// The export job, its events, cancel and reveal.
import { describe, expect, it } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import {
  DOWN, UP, host, previewReply, loadedApp, usePageFixture,
} from '../testing/pageFixture.js';

usePageFixture();

describe('export', () => {
  async function startedExport(overrides = {}) {
    const page = await loadedApp({ start_export: 'hold', ...overrides });
    page.exportJob.exportPanorama();
    await flushPromises();
    return page;
  }

  it('offers the default name with one filter and sends the edited settings', async () => {
    const page = await loadedApp();
    page.state.outputFormat = 'tiff';
    page.state.jpegQuality = 88;
    page.state.settings.sphere.yawDegrees = 33;
    page.state.settings.color.warmth = 15;
    page.state.aboutOpen = true;
    await page.exportJob.exportPanorama();
    expect(host.commands('plugin:dialog|save')[0].args).toEqual({ options: {
      title: 'Export stitched panorama', defaultPath: 'DJI_0001.tif',
      filters: [{ name: 'TIFF', extensions: ['tif'] }] } });
    const args = host.commands('start_export')[0].args;
    expect(args.pairId).toBe(page.state.pair.pairId);
    expect(args.settings.sphere.yawDegrees).toBe(33);
    expect(args.settings.color.warmth).toBe(15);
    expect(args.export).toEqual({ destination: '/out/DJI_0001.jpg', format: 'tiff', jpegQuality: 88,
      embedMetadata: true, tiffProfile: 'ProPhoto RGB' });
    expect(page.state.activeJobId).toBe('job-1');
    expect(page.state.exporting).toBe(true);
    expect(page.state.aboutOpen).toBe(false);
  });

  it('does nothing when the save dialog is cancelled or without a preview', async () => {
    const page = await loadedApp({ 'plugin:dialog|save': () => null });
    page.state.errorMessage = 'old';
    await page.exportJob.exportPanorama();
    expect(page.state.errorMessage).toBe('');
    expect(page.state.exporting).toBe(false);
    expect(host.commands('start_export')).toHaveLength(0);
    host.handlers.inspect_pair = () => { throw 'x'; };
    await page.pairs.loadPair(UP, DOWN);
    await page.exportJob.exportPanorama();
    expect(host.commands('plugin:dialog|save')).toHaveLength(1);
  });

  it('shows a start failure in the result dialog', async () => {
    const page = await loadedApp({ start_export: () => { throw 'Insufficient disk space'; } });
    await page.exportJob.exportPanorama();
    expect(page.state.exporting).toBe(false);
    expect(page.state.exportOutcome).toEqual({ status: 'failed', message: 'Insufficient disk space' });
  });

  it('keeps the percentage from going back and ignores other jobs once known', async () => {
    const page = await startedExport();
    host.emit('job-progress', { jobId: 'early', stage: 'decode', progress: 5, message: 'Decoding' });
    expect(page.state.exportPercent).toBe(5);
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    host.emit('job-progress', { jobId: 'job-1', stage: 'blend', progress: 40, message: 'Blending' });
    host.emit('job-progress', { jobId: 'job-1', stage: 'blend', progress: 30, message: 'Blending' });
    expect(page.state.exportPercent).toBe(40);
    host.emit('job-progress', { jobId: 'other', stage: 'encode', progress: 90, message: 'Other' });
    expect(page.state.exportPercent).toBe(40);
    expect(page.derived.statusText.value).toBe('Blending');
    host.emit('job-complete', { jobId: 'other', destination: '/x.jpg' });
    expect(page.state.exporting).toBe(true);
    host.emit('job-failed', { jobId: 'other', code: 'io_error', message: 'no' });
    expect(page.state.exporting).toBe(true);
    host.emit('job-complete', { jobId: 'job-1', destination: 'C:\\out\\DJI_0001.jpg' });
    expect(page.state.exporting).toBe(false);
    expect(page.state.activeJobId).toBe(null);
    expect(page.state.exportOutcome).toEqual({ status: 'success',
      message: 'DJI_0001.jpg was exported successfully.', destination: 'C:\\out\\DJI_0001.jpg' });
    expect(page.state.exportDestination).toBe('C:\\out\\DJI_0001.jpg');
    page.exportJob.closeResult();
    expect(page.state.exportOutcome).toBe(null);
    expect(page.state.exportDestination).toBe(null);
  });

  it('ends a running export on a failure without a job id', async () => {
    const page = await startedExport();
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    host.emit('job-failed', { jobId: null, code: 'worker_crash', message: 'The worker crashed' });
    expect(page.state.exporting).toBe(false);
    expect(page.state.exportOutcome).toEqual({ status: 'failed', message: 'The worker crashed' });
  });

  it('a job failure during a preview goes to the error box and leaves rendering alone',
    async () => {
      const page = await loadedApp({ render_preview: 'hold' });
      host.held.render_preview[0].resolve(previewReply());
      await flushPromises();
      page.preview.requestPreview();
      host.emit('job-failed', { jobId: null, code: 'worker_crash', message: 'Export worker gone' });
      expect(page.state.errorMessage).toBe('Export worker gone');
      expect(page.state.rendering).toBe(true);
      page.preview.requestPreview();
      expect(host.commands('render_preview')).toHaveLength(2);
    });

  it('cancel does nothing before the reply, then cancels and ignores late events', async () => {
    const page = await startedExport();
    await page.exportJob.cancelExport();
    expect(host.commands('cancel_job')).toHaveLength(0);
    expect(page.state.exporting).toBe(true);
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    await page.exportJob.cancelExport();
    expect(host.commands('cancel_job')[0].args).toEqual({ jobId: 'job-1' });
    expect(page.state.exporting).toBe(false);
    expect(page.state.notice).toBe('Export cancelled');
    expect(page.state.exportDestination).toBe(null);
    host.emit('job-complete', { jobId: 'job-1', destination: '/out/DJI_0001.jpg' });
    host.emit('job-failed', { jobId: 'job-1', code: 'cancelled', message: 'Cancelled' });
    host.emit('job-progress', { jobId: 'job-1', stage: 'encode', progress: 99, message: 'late' });
    expect(page.state.exportOutcome).toBe(null);
    expect(page.state.errorMessage).toBe('');
    expect(page.state.lastProgress).toBe(null);
  });

  it('a failing cancel leaves the export shown as running', async () => {
    const page = await startedExport({ cancel_job: () => { throw 'kill failed'; } });
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    await page.exportJob.cancelExport();
    expect(page.state.exporting).toBe(true);
    expect(page.state.notice).toBe('');
    host.emit('job-complete', { jobId: 'job-1', destination: '/out/a.jpg' });
    expect(page.state.exportOutcome.status).toBe('success');
  });

  it('reveals only a success and reports a failed reveal', async () => {
    const page = await startedExport({
      reveal_in_folder: () => { throw 'The exported panorama could not be found'; },
    });
    host.held.start_export[0].resolve({ jobId: 'job-1' });
    await flushPromises();
    host.emit('job-failed', { jobId: 'job-1', code: 'write_failed', message: 'Disk full' });
    await page.exportJob.revealExport();
    expect(host.commands('reveal_in_folder')).toHaveLength(0);
    page.exportJob.closeResult();
    page.exportJob.exportPanorama();
    await flushPromises();
    host.held.start_export[1].resolve({ jobId: 'job-2' });
    await flushPromises();
    host.emit('job-complete', { jobId: 'job-2', destination: '/out/p.jpg' });
    await page.exportJob.revealExport();
    expect(host.commands('reveal_in_folder')[0].args).toEqual({ path: '/out/p.jpg' });
    expect(page.state.exportOutcome.message).toBe(
      'The panorama was saved, but it could not be revealed: The exported panorama could not be found');
    expect(page.state.exportOutcome.status).toBe('success');
  });
});
