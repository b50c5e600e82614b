// About and the maker's links. Inside the app the app opens them; outside it, the browser.
import * as host from '../host.js';
import { designPageAddress, homePageAddress, supportEmailAddress } from '../addresses.js';
import { listenEvent } from './owned.js';

export function createAbout(state) {
  const showAbout = listenEvent('show-about', onShowAbout);

  function onShowAbout(payload) {
    state.appVersion = String(payload?.version ?? '');
    state.aboutOpen = true;
  }

  function closeAbout() {
    state.aboutOpen = false;
  }

  function openLink(command, address) {
    if (host.isDesktop()) host.invoke(command).catch(() => {});
    else host.openInBrowser(address);
  }

  function openProducts() {
    openLink('open_orbelune_products', homePageAddress);
  }

  function openDesign() {
    openLink('open_orbelune_design', designPageAddress);
  }

  function openSupport() {
    if (host.isDesktop()) host.invoke('open_support_email').catch(() => {});
    else host.openMail(supportEmailAddress);
  }

  return { closeAbout, openProducts, openDesign, openSupport, listen: showAbout.register };
}
