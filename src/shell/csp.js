// Applies the application's content security policy before any of the
// page's own content loads: runs when the document element exists and puts
// the policy first in the head. The host calls this function with the
// policy text.
(function (policy) {
  'use strict';
  var root = document.documentElement;
  if (!policy || !root) return;
  var head = document.head;
  if (!head) {
    head = document.createElement('head');
    root.insertBefore(head, root.firstChild);
  }
  var meta = document.createElement('meta');
  meta.httpEquiv = 'Content-Security-Policy';
  meta.content = policy;
  head.insertBefore(meta, head.firstChild);
})
