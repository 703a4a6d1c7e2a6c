// The test extension: connects to the native-messaging host, says hello, and answers each of the
// library's commands with a reply, using the tabs API and the debugger. A tab is attached to the
// debugger when it is opened, or else on its first DevTools call; from then on its JavaScript
// dialogs are passed on as "event" messages.
"use strict";

const HOST = "orbly.chrome";
const attached = new Map();  // tab to its attach under way or done
let port = null;

function send(message) {
  if (port) port.postMessage(message);
}

// Attaches once per tab; calls that come while it attaches wait for the same attach.
function attach(tab) {
  if (!attached.has(tab)) {
    const attaching = (async () => {
      await chrome.debugger.attach({ tabId: tab }, "1.3");
      await chrome.debugger.sendCommand({ tabId: tab }, "Page.enable", {});  // for the dialog events
    })();
    attaching.catch(() => attached.delete(tab));
    attached.set(tab, attaching);
  }
  return attached.get(tab);
}

async function run(command) {
  switch (command.cmd) {
    case "open": {
      const tab = await chrome.tabs.create({ url: command.url, active: true });
      await attach(tab.id).catch(() => {});  // the tab's first DevTools call tries again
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

chrome.debugger.onEvent.addListener((source, method, params) => {
  if (method.startsWith("Page.javascriptDialog")) send({ t: "event", tab: source.tabId, method: method, params: params || {} });
});

chrome.debugger.onDetach.addListener((source, reason) => {
  attached.delete(source.tabId);
  send({ t: "detached", tab: source.tabId, reason: reason });
});

connect();
