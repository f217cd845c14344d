// Injected at document start into the program's own res:// pages only.
//
// window.external forwards each call to native code through a synchronous
// request to res://veltrisko/__bridge__/<name>; arguments travel typed
// (string, int32, other number, boolean, function, null, undefined) and the
// answer is a text, nothing (undefined) or an object. Reading a member
// without calling it runs the method with no arguments, once per read.
//
// Also here: the window geometry calls go to the native window, web links go
// to the user's browser, and Backspace edits text fields only.
(() => {
  'use strict';
  if (window.__veltrisko) return;

  const kBase = 'res://veltrisko/';
  const kNames = new Set(__VELTRISKO_METHOD_NAMES__);
  const kMethod = 1, kPropertyGet = 2, kPropertyPut = 4;

  const functions = new Map();
  let nextFunctionId = 1;

  function post(path, payload) {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', kBase + path, false);
    xhr.send(JSON.stringify(payload));
    if (xhr.status !== 200) throw new Error('window.external: host refused the call');
    return JSON.parse(xhr.responseText);
  }

  function encode(v) {
    switch (typeof v) {
      case 'string':
        return {t: 's', v};
      case 'number':
        if (Number.isInteger(v) && v >= -2147483648 && v <= 2147483647) return {t: 'i', v};
        return {t: 'd', v: Number.isFinite(v) ? v : String(v)};
      case 'boolean':
        return {t: 'b', v};
      case 'function': {
        const id = nextFunctionId++;
        functions.set(id, v);
        return {t: 'f', v: id};
      }
      case 'object':
        if (v === null) return {t: 'n'};
        if (objectIds.has(v)) return {t: 'o', v: objectIds.get(v)};
        return {t: 'u'};
      default:
        return {t: 'u'};
    }
  }

  function decodeValue(d) {
    switch (d.t) {
      case 's': return d.v;
      case 'i': case 'b': return d.v;
      case 'd': return typeof d.v === 'number' ? d.v : Number(d.v);
      case 'n': return null;
      case 'o': return bridgeObject(d.v);
      default: return undefined;
    }
  }

  function answer(reply, what) {
    if (reply.k === 'x') {
      const err = new Error(what + ': ' + reply.m + ' (0x' + (reply.hr >>> 0).toString(16) + ')');
      err.number = reply.hr | 0;
      throw err;
    }
    if (reply.k === 't') return reply.v;
    if (reply.k === 'o') return bridgeObject(reply.v);
    return undefined;
  }

  // Objects handed out by native code: member reads ask native code for a
  // property first; a member that is no property is a method.
  const objectIds = new WeakMap();
  const released = new FinalizationRegistry((id) => {
    try { post('__object__/release', {id}); } catch (e) { /* page is going away */ }
  });
  function bridgeObject(id) {
    const target = {};
    const proxy = new Proxy(target, {
      get(_t, prop) {
        if (typeof prop !== 'string') return undefined;
        const r = post('__object__/get', {id, name: prop});
        if (r.found) return answer(r, prop);
        return (...args) => answer(post('__object__/invoke', {id, name: prop, a: args.map(encode)}), prop);
      },
      set(_t, prop, value) {
        if (typeof prop !== 'string') return false;
        post('__object__/set', {id, name: prop, v: encode(value)});
        return true;
      },
    });
    objectIds.set(proxy, id);
    released.register(proxy, id);
    return proxy;
  }

  function call(name, flags, args) {
    return answer(post('__bridge__/' + encodeURIComponent(name), {f: flags, a: args.map(encode)}), name);
  }

  // A member of window.external: callable, and usable as the text its method
  // returns when read as a property.
  function member(name) {
    let read = false, value;
    const once = () => {
      if (!read) { value = call(name, kPropertyGet, []); read = true; }
      return value;
    };
    return new Proxy(() => {}, {
      apply(_t, _this, args) { return call(name, kMethod, args); },
      get(_t, prop) {
        if (prop === Symbol.toPrimitive) return () => once();
        if (prop === 'toString' || prop === 'valueOf') return () => once();
        if (typeof prop !== 'string') return undefined;
        const v = once();
        if (v === undefined || v === null) return undefined;
        const r = v[prop];
        return typeof r === 'function' ? r.bind(v) : r;
      },
    });
  }

  const external = new Proxy({}, {
    get(_t, prop) {
      if (typeof prop !== 'string') return undefined;
      if (!kNames.has(prop)) throw new TypeError("window.external has no member '" + prop + "'");
      return member(prop);
    },
    set(_t, prop, value) {
      if (typeof prop !== 'string' || !kNames.has(prop)) return false;
      call(prop, kPropertyPut, [value]);
      return true;
    },
    has(_t, prop) { return typeof prop === 'string' && kNames.has(prop); },
  });
  Object.defineProperty(window, 'external', {value: external, configurable: false, writable: false});

  function host(op, args) { return post('__host__/' + op, {a: args.map(encode)}); }

  // Entry points for native code (calls of page functions passed to it).
  Object.defineProperty(window, '__veltrisko', {value: Object.freeze({
    callFunction(id, argsJson) {
      const fn = functions.get(id);
      if (typeof fn !== 'function') return 'missing';
      fn(...JSON.parse(argsJson).map(decodeValue));
      return 'called';
    },
    releaseFunction(id) { functions.delete(id); },
  })});

  window.moveTo = (x, y) => { host('moveTo', [Number(x), Number(y)]); };
  window.resizeTo = (w, h) => { host('resizeTo', [Number(w), Number(h)]); };
  window.moveBy = () => {};
  window.resizeBy = () => {};

  // Web links open in the user's browser, with the address as written.
  document.addEventListener('click', (e) => {
    const el = e.target;
    if (!el || typeof el.getAttribute !== 'function') return;
    const href = el.getAttribute('href');
    if (typeof href !== 'string') return;
    const low = href.toLowerCase();
    if (!low.startsWith('http://') && !low.startsWith('https://')) return;
    e.preventDefault();
    host('openLink', [href]);
  });

  // Backspace edits text fields and does nothing anywhere else.
  const kEditableTypes = new Set(['TEXT', 'SEARCH', 'EMAIL', 'TEL', 'URL', 'NUMBER', 'TIME']);
  window.addEventListener('keydown', (e) => {
    if (e.keyCode !== 8) return;
    const el = document.activeElement;
    if (!el) return;
    const tag = String(el.tagName || '').toUpperCase();
    if (tag === 'TEXTAREA') return;
    if (tag === 'INPUT' && kEditableTypes.has(String(el.type || '').toUpperCase())) return;
    e.preventDefault();
  }, true);

  // Nothing is dropped onto the page.
  window.addEventListener('dragover', (e) => { e.preventDefault(); e.dataTransfer.dropEffect = 'none'; }, true);
  window.addEventListener('drop', (e) => { e.preventDefault(); e.stopPropagation(); }, true);
})();
