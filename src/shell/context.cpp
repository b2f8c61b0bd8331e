/*
 * Fills one Context from constants alone: product identity, one window and the origin its page
 * comes from, the content security policy, the capability list and the updater's settings. Nothing
 * is read from disk or the environment, so each call returns an equal value that the caller owns.
 */
#include "shell/context.h"

namespace velkor::shell {

Context generate_context() {
  Context ctx;
  ctx.product_name = "VelkorDrom";
  ctx.version = "0.1.3";
  ctx.identifier = "com.pelmor.velkor-drom";
  // The user interface comes from the local development server.
  ctx.ui_origin = "http://localhost:5000";
  // The braces fill WindowConfig by position, so swapping its two ints or any of its strings in
  // the struct would still compile and misplace the values.
  ctx.windows.push_back(WindowConfig{"main", 1280, 800, "index.html", "Velkor Drom Desktop App"});
  // The adjacent literals join into one string, so each directive but the last must end in its own
  // semicolon or it would run into the next.
  ctx.content_security_policy =
      "default-src 'self'; "
      "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
      "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
      "font-src 'self' data: https://fonts.gstatic.com; "
      "img-src 'self' data: https:; "
      "connect-src 'self' ipc: http://ipc.localhost https: wss:; "
      "worker-src 'self'";
  ctx.capabilities = {
      "core:default",
      "core:app:default",
      "core:event:default",
      "core:image:default",
      "core:path:default",
      "core:resources:default",
      "core:menu:default",
      "core:tray:default",
      "core:webview:default",
      "core:window:default",
      "core:window:allow-set-title",
      "core:window:allow-set-focus",
      "core:window:allow-close",
      "core:window:allow-destroy",
      "fs:allow-read-dir",
      "fs:allow-read-text-file",
      "fs:allow-watch",
      "fs:allow-unwatch",
      "dialog:allow-open",
      "dialog:allow-save",
      "dialog:allow-message",
      "store:default",
      "updater:allow-check",
      "updater:allow-download",
      "updater:allow-install",
      "process:allow-exit",
      "process:allow-restart",
  };
  ctx.updater.endpoints = {
      "https://github.com/pelmor/velkor-drom/releases/latest/download/latest.json"};
  ctx.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUJDQ0Y2N0I0MjVFRTMxNQpSV1FWNDE1Q2Uv"
      "Yk1xL3JvMkhZQnBaWFppUXJIZC9KYWV1V3VHUkJPenZKSkZpWFFYNjFtYmROdwo=";
  ctx.updater.windows_install_mode = "passive";
  return ctx;
}

}  // namespace velkor::shell
