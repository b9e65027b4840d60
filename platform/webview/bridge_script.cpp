#include "platform/webview/bridge_script.h"

#include <nlohmann/json.hpp>

namespace kestrova_platform::webview {

namespace {

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

constexpr std::string_view kBridge = R"JS(
(function () {
  'use strict';
  if (window.__KESTROVA__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers ? handlers[HANDLER] : undefined;
  var label = LABEL;
  var token = TOKEN;

  function toText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // Resolves with the command's JSON result; rejects with the core's plain text. Never
  // throws, so callers need only one failure path. Arguments and results travel as JSON
  // text: object members keep their order both ways, a cycle or a BigInt rejects here,
  // and functions, symbols and DOM nodes (which would leave the message channel's
  // promise pending for ever) are left out as JSON leaves them out.
  function invoke(cmd, args) {
    if (!handler) return Promise.reject('The window host is not available');
    try {
      var text = JSON.stringify(args === undefined ? {} : args);
      var message = { cmd: String(cmd), args: text === undefined ? 'null' : text, token: token };
      return handler.postMessage(message).then(
        function (v) { return typeof v === 'string' ? JSON.parse(v) : null; },
        function (e) { throw toText(e); });
    } catch (e) {
      return Promise.reject(toText(e));
    }
  }

  var listeners = new Map();
  var nextId = 1;

  // Without options.target a listener hears the event whatever its addressee; with it,
  // only events for every window or for that label.
  function listen(event, callback, options) {
    var id = nextId++;
    var target = options && typeof options.target === 'string' ? options.target : null;
    var list = listeners.get(event);
    if (!list) { list = []; listeners.set(event, list); }
    list.push({ id: id, callback: callback, target: target });
    return function unlisten() {
      var l = listeners.get(event);
      if (!l) return;
      var i = l.findIndex(function (x) { return x.id === id; });
      if (i >= 0) l.splice(i, 1);
    };
  }

  function once(event, callback, options) {
    var un = listen(event, function (e) { un(); callback(e); }, options);
    return un;
  }

  function dispatch(event, target, payload) {
    var list = listeners.get(event);
    if (!list) return;
    list.slice().forEach(function (l) {
      if (l.target !== null && target !== null && l.target !== target) return;
      try { l.callback({ event: event, target: target, payload: payload }); }
      catch (e) { console.error(e); }
    });
  }

  // The host's one entry point: the payload comes as JSON text, the target as '' for
  // every window. Answers whether the event was handed to the listeners.
  function deliver(event, target, payloadText) {
    var payload;
    try { payload = JSON.parse(payloadText); }
    catch (e) { console.error('event ' + event + ': payload is not JSON'); return false; }
    dispatch(String(event), target === '' ? null : String(target), payload);
    return true;
  }

  function op(name, args) { return invoke(OPPREFIX + name, args || {}); }

  var win = Object.freeze({
    label: label,
    setTitle: function (title) { return op('set_title', { title: title }); },
    setAlwaysOnTop: function (on) { return op('set_always_on_top', { alwaysOnTop: on }); },
    setSize: function (width, height) { return op('set_size', { width: width, height: height }); },
    setPosition: function (x, y) { return op('set_position', { x: x, y: y }); },
    innerSize: function () { return op('inner_size'); },
    outerSize: function () { return op('outer_size'); },
    innerPosition: function () { return op('inner_position'); },
    outerPosition: function () { return op('outer_position'); },
    scaleFactor: function () { return op('scale_factor'); },
    title: function () { return op('title'); },
    isVisible: function () { return op('is_visible'); },
    close: function () { return op('close'); },
    hide: function () { return op('hide'); },
    show: function () { return op('show'); },
    onResized: function (cb) {
      return listen(RESIZE, function (e) { cb(e.payload); }, { target: label });
    },
    onMoved: function (cb) {
      return listen(MOVE, function (e) { cb(e.payload); }, { target: label });
    }
  });

  Object.defineProperty(window, '__KESTROVA__', {
    value: Object.freeze({ invoke: invoke, listen: listen, once: once, window: win }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__KESTROVA_IPC__', {
    value: Object.freeze({ deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view label, std::string_view token) {
  std::string script(kBridge);
  // Constants first, the label last, so no inserted text is scanned again.
  replace_all(script, "HANDLER", js_string("kestrova"));
  replace_all(script, "OPPREFIX", js_string(kWindowOpPrefix));
  replace_all(script, "RESIZE", js_string(kResizeEvent));
  replace_all(script, "MOVE", js_string(kMoveEvent));
  replace_all(script, "TOKEN", js_string(token));
  replace_all(script, "LABEL", js_string(label));
  return script;
}

}  // namespace kestrova_platform::webview
