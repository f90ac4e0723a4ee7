/*
 * Holds the two pieces of JavaScript that link a page with the host: one sets up calls and event
 * listeners, the other hands a batch of events to it. The header declares both constants extern;
 * without that include they would be local to this file, as const objects at namespace scope are
 * by default.
 */
#include "platform/shell/ipc_script.h"

namespace kavrel::platform::shell::detail {

// Does nothing if the API exists already or the message handler is absent. JSON.parse and
// JSON.stringify are captured up front, so a page that replaces them later does not change the
// script. An answer is a pair: true and a JSON text resolves the promise, anything else rejects it
// with the parsed value. Each listen call makes its own entry, so one function added twice is
// removed separately. Delivery walks a copy of the set, and a callback that throws is logged
// without stopping the others.
const std::string_view kIpcScript = R"JS((() => {
  'use strict';
  if (window.__KAVREL_IPC__ || !window.webkit || !window.webkit.messageHandlers) return;
  const handler = window.webkit.messageHandlers.kavrel_ipc;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();

  const invoke = (name, args) => {
    let payload;
    try {
      payload = stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(error);
    }
    return post({ name: String(name), payload: payload }).then((answer) => {
      const value = parse(answer[1]);
      if (answer[0] === true) return value;
      throw value;
    });
  };

  const listen = (name, callback) => {
    if (typeof callback !== 'function') throw new TypeError('listen needs a function');
    const key = String(name);
    let set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    const entry = { callback: callback };
    set.add(entry);
    return () => { set.delete(entry); };
  };

  const deliver = (batch) => {
    for (const [name, text] of parse(batch)) {
      const set = listeners.get(name);
      if (!set || set.size === 0) continue;
      const event = { event: name, payload: parse(text) };
      for (const entry of Array.from(set)) {
        try {
          entry.callback(event);
        } catch (error) {
          console.error(error);
        }
      }
    }
  };

  const api = Object.freeze({ invoke: invoke, listen: listen });
  Object.defineProperty(window, '__KAVREL_IPC__', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, '__KAVREL_IPC_DELIVER__', { value: deliver, writable: false, configurable: false });
})();
)JS";

// The typeof test makes this a no-op in a page where the script above returned early.
const std::string_view kDeliverBody =
    "if (typeof window.__KAVREL_IPC_DELIVER__ === 'function') window.__KAVREL_IPC_DELIVER__(batch);";

}  // namespace kavrel::platform::shell::detail
