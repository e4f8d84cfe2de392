// Stand-in page, embedded when the real page has not been built: it shows
// that the window and the command channel work.
const handler = window.webkit?.messageHandlers?.rurov;
if (handler) {
  handler.postMessage({ cmd: "app_version", args: {} }).then((text) => {
    const reply = JSON.parse(text);
    if (reply && "ok" in reply) {
      document.getElementById("version").textContent = "Версия " + reply.ok;
    }
  });
}
