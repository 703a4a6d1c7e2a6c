// The test extension: connects to the native-messaging host, says hello, and answers each of the
// library's commands with a reply, using the tabs API and the debugger. Tabs are attached to the
// debugger on their first DevTools call.
"use strict";

const HOST = "orbly.chrome";
const attached = new Set();
let port = null;

function send(message) {
  if (port) port.postMessage(message);
}

async function attach(tab) {
  if (attached.has(tab)) return;
  await chrome.debugger.attach({ tabId: tab }, "1.3");
  attached.add(tab);
}

async function run(command) {
  switch (command.cmd) {
    case "open": {
      const tab = await chrome.tabs.create({ url: command.url, active: true });
      return { tab: tab.id };
    }
    case "list": {
      const tabs = await chrome.tabs.query({});
      return { tabs: tabs.map((t) => ({ tab: t.id, url: t.url || "", title: t.title || "" })) };
    }
    case "wait":
    case "resume":
      return {};
    case "close":
      await chrome.tabs.remove(command.tab);
      attached.delete(command.tab);
      return {};
    case "cdp":
      await attach(command.tab);
      return (await chrome.debugger.sendCommand({ tabId: command.tab }, command.method, command.params)) || {};
    default:
      throw new Error("unknown command " + command.cmd);
  }
}

async function received(command) {
  try {
    send({ t: "reply", id: command.id, ok: true, result: await run(command) });
  } catch (error) {
    send({ t: "reply", id: command.id, ok: false, error: String((error && error.message) || error) });
  }
}

function connect() {
  port = chrome.runtime.connectNative(HOST);
  port.onMessage.addListener((command) => { received(command); });
  port.onDisconnect.addListener(() => {
    port = null;
    setTimeout(connect, 250);  // the library may not be listening yet
  });
  send({ t: "hello", v: 1 });
}

chrome.debugger.onDetach.addListener((source, reason) => {
  attached.delete(source.tabId);
  send({ t: "detached", tab: source.tabId, reason: reason });
});

connect();
