// Runs in the bridge's own isolated script world, top frame only: the only
// script that can reach the host's message handler. It forwards the calls
// that the page-side API (bridge.js) dispatches on the document; frames of
// other origins cannot dispatch events on this document.
(function () {
  'use strict';
  document.addEventListener('velkor:ipc', function (event) {
    if (typeof event.detail !== 'string') return;
    window.webkit.messageHandlers.velkor.postMessage(event.detail);
  }, true);
})();
