// Stands in for the page until the real one is built: proves the bridge answers.
const status = document.getElementById('status');
const gpu = document.getElementById('gpu');
const host = window.__ORB_HOST__;
if (!host) {
  status.textContent = 'Not running inside the desktop app.';
} else {
  status.textContent = 'Bridge ready; asking the worker for its capabilities…';
  host.listen('show-about', (payload) => {
    status.textContent = `Orbelune Stitcher ${payload.version}`;
  });
  host.invoke('get_capabilities').then(
    (caps) => {
      status.textContent = 'The app and its worker answer.';
      gpu.textContent = `GPU back end: ${caps.gpuBackend}`;
    },
    (error) => { status.textContent = `The worker did not answer: ${error}`; });
}
