#include "apps/desktop/shell/app.hpp"

namespace brisel::shell {

// Injected into the top frame at document start, before any page script.
const char* const kBridgeScript = R"JS(
(function () {
  "use strict";
  if (window.__BRISEL__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brisel;
  var post = handler && handler.postMessage.bind(handler);
  var callbacks = new Map();
  var nextCallback = 1;

  function invoke(cmd, args) {
    if (!post) return Promise.reject("The desktop bridge is not available in this window.");
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  function listen(event, handler) {
    var id = nextCallback++;
    callbacks.set(id, handler);
    return invoke("plugin:event|listen", { event: event, target: { kind: "Any" }, handler: id }).then(
      function (eventId) {
        return function () {
          callbacks.delete(id);
          return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
        };
      },
      function (error) {
        callbacks.delete(id);
        throw error;
      });
  }

  // A channel for a command's messages (download progress): pass it as an argument; it travels as
  // "__CHANNEL__:<id>" and the program calls onmessage with each message.
  function channel(onmessage) {
    var id = nextCallback++;
    callbacks.set(id, function (message) {
      if (typeof onmessage === "function") onmessage(message);
    });
    return {
      id: id,
      toJSON: function () { return "__CHANNEL__:" + id; },
      close: function () { callbacks.delete(id); },
    };
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, "__BRISEL_EVENT__", {
    value: function (id, event) {
      var cb = callbacks.get(id);
      if (cb) cb(event);
    },
  });
  Object.defineProperty(window, "__BRISEL__", {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, channel: channel }),
  });
})();
)JS";

}  // namespace brisel::shell
