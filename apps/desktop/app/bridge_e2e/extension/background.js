// Sends one hello to the native-messaging host and posts what came back (or
// the failure) to the address in report.json, which the test driver writes.
async function run() {
  const config = await (await fetch(chrome.runtime.getURL('report.json'))).json();
  let answer;
  try {
    answer = await chrome.runtime.sendNativeMessage('app.rurov.host', {
      v: 1, id: 1, type: 'hello', payload: {browser: 'chromium', extension: 'test'},
    });
  } catch (e) {
    answer = {failure: String(e)};
  }
  await fetch(config.url, {method: 'POST', body: JSON.stringify(answer)});
}
run();
