// Test extension: asks the harness for one step at a time (GET /next on the
// harness port named in config.json), runs it against a native host and
// posts the outcome (POST /result). The service worker may start again; the
// run-once flag keeps a restart from running the steps twice.

let harness = "";

async function post(path, value) {
  await fetch(harness + path, {method: "POST", body: JSON.stringify(value)});
}

function sendOnce(host, message) {
  return new Promise((resolve) => {
    const start = performance.now();
    chrome.runtime.sendNativeMessage(host, message, (reply) => {
      const ms = performance.now() - start;
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
      resolve({reply: reply === undefined ? null : reply, error, ms});
    });
  });
}

// Sends every message over one port at once; a busy reply is sent again.
// Resolves when each message has a reply that is not busy.
function portBurst(host, messages, resendBusy) {
  return new Promise((resolve) => {
    const port = chrome.runtime.connectNative(host);
    const replies = {};
    let busy = 0;
    let pending = messages.length;
    const byId = {};
    for (const m of messages) byId[m.id] = m;
    port.onMessage.addListener((reply) => {
      if (resendBusy && reply.gap === "native_capacity") {
        busy++;
        port.postMessage(byId[reply.id]);
        return;
      }
      replies[reply.id] = reply;
      if (--pending === 0) {
        port.disconnect();
        resolve({replies: messages.map((m) => replies[m.id]), busy, error: null});
      }
    });
    port.onDisconnect.addListener(() => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : "disconnected";
      resolve({replies: messages.map((m) => replies[m.id] || null), busy, error});
    });
    for (const m of messages) port.postMessage(m);
  });
}

// Sends `message` over a port, waits `afterMs`, disconnects and reports the
// wall-clock time of the disconnect.
function portDisconnect(host, message, afterMs) {
  return new Promise((resolve) => {
    const port = chrome.runtime.connectNative(host);
    let reply = null;
    port.onMessage.addListener((r) => { reply = r; });
    port.postMessage(message);
    setTimeout(() => {
      port.disconnect();
      resolve({disconnectedAt: Date.now(), replyBeforeDisconnect: reply});
    }, afterMs);
  });
}

// `count` requests one after the other over one port; the time of each.
function portSequential(host, message, count) {
  return new Promise((resolve) => {
    const port = chrome.runtime.connectNative(host);
    const times = [];
    let start = 0;
    const next = () => { start = performance.now(); port.postMessage(message); };
    port.onMessage.addListener(() => {
      times.push(performance.now() - start);
      if (times.length === count) {
        port.disconnect();
        resolve({times, error: null});
      } else {
        next();
      }
    });
    port.onDisconnect.addListener(() => {
      resolve({times, error: chrome.runtime.lastError ? chrome.runtime.lastError.message : "disconnected"});
    });
    next();
  });
}

async function runStep(step) {
  switch (step.via) {
    case "send":
      return sendOnce(step.host, step.message);
    case "send-repeat": {
      const times = [];
      for (let i = 0; i < step.count; i++) {
        const r = await sendOnce(step.host, step.message);
        if (r.error) return {times, error: r.error};
        times.push(r.ms);
      }
      return {times, error: null};
    }
    case "port":
      return portBurst(step.host, step.messages, !!step.resendBusy);
    case "port-disconnect":
      return portDisconnect(step.host, step.message, step.afterMs);
    case "port-sequential":
      return portSequential(step.host, step.message, step.count);
  }
  return {error: "unknown step " + step.via};
}

async function main() {
  const done = await chrome.storage.session.get("ran");
  if (done.ran) return;
  await chrome.storage.session.set({ran: true});
  const config = await (await fetch(chrome.runtime.getURL("config.json"))).json();
  harness = "http://127.0.0.1:" + config.port;
  for (;;) {
    const step = await (await fetch(harness + "/next")).json();
    if (step.done) break;
    let result;
    try {
      result = await runStep(step);
    } catch (e) {
      result = {error: "exception: " + e};
    }
    await post("/result", {name: step.name, result});
  }
}

main();
