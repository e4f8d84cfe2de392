// Sends one hello to the native-messaging host over a port, as the browser
// extension does, and posts the reply (the first message with the hello's
// id: progress pushes, id 0, may come before it) or the failure to the
// address in report.json, which the test driver writes.
async function run() {
  const config = await (await fetch(chrome.runtime.getURL('report.json'))).json();
  const answer = await new Promise((resolve) => {
    const port = chrome.runtime.connectNative('app.rurov.host');
    port.onMessage.addListener((message) => {
      if (message.id !== 1) return;
      resolve(message);
      port.disconnect();
    });
    port.onDisconnect.addListener(() => {
      resolve({failure: String(chrome.runtime.lastError?.message ?? 'disconnected')});
    });
    port.postMessage({v: 1, id: 1, type: 'hello', payload: {browser: 'chromium', extension: 'test'}});
  });
  await fetch(config.url, {method: 'POST', body: JSON.stringify(answer)});
}
run();
