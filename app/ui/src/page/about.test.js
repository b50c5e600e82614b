// About and the maker's links, inside and outside the app.
import { describe, expect, it, vi } from 'vitest';
import { flushPromises } from '@vue/test-utils';
import { nextTick } from 'vue';
import {
  host, mountPage, mountApp, usePageFixture,
} from '../testing/pageFixture.js';
import { removeFakeHost } from '../testing/fakeHost.js';

usePageFixture();

describe('About and links', () => {
  it('outside the app uses fallback capabilities, opens links in the browser, invokes nothing',
    async () => {
      removeFakeHost();
      const open = vi.spyOn(window, 'open').mockImplementation(() => null);
      const page = await mountPage();
      expect(page.state.capabilities).toEqual({ gpuBackend: 'desktop preview', rawSupport: false,
        outputFormats: ['jpg', 'png', 'tiff', 'dng'], maxOutputWidth: 20000 });
      await page.pairs.choosePair();
      expect(page.state.errorMessage).toBe('File selection and stitching are available in the desktop build.');
      page.about.openProducts();
      page.about.openDesign();
      page.about.openSupport();
      expect(window.location.href).toBe('mailto:support@orbelune.com');
      expect(open.mock.calls).toEqual([
        ['https://orbelune.com/', '_blank', 'noopener,noreferrer'],
        ['https://orbelune.com/design?ref=stitcher-app', '_blank', 'noopener,noreferrer'],
      ]);
      open.mockRestore();
    });

  it('inside the app the links go to the app', async () => {
    const page = await mountApp({ open_orbelune_products: () => { throw 'no browser'; } });
    page.about.openProducts();
    page.about.openDesign();
    page.about.openSupport();
    await flushPromises();
    expect(host.calls.slice(1).map((c) => c.command)).toEqual(['open_orbelune_products',
      'open_orbelune_design', 'open_support_email']);
    expect(page.state.errorMessage).toBe('');
  });

  it('shows About with the version of each show-about', async () => {
    const page = await mountApp();
    host.emit('show-about', { version: '0.1.0' });
    await nextTick();
    expect(document.body.querySelector('.about-version').textContent).toBe('Version 0.1.0');
    host.emit('show-about', { version: '0.2.0' });
    await nextTick();
    expect(page.state.appVersion).toBe('0.2.0');
    expect(page.state.aboutOpen).toBe(true);
  });
});
