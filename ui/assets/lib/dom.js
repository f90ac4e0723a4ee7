// Small element builder. Everything that is not a Node becomes a text node, so
// outside text can never turn into markup.
//
//   h('button', { class: 'btn primary', on: { click: save }, disabled: busy }, t('common:save'))
//
// props: class (string or array, falsy entries dropped), style (object; keys
// starting with "--" are custom properties), dataset (object), attrs (object of
// attributes; null/undefined/false leave the attribute out, true sets it empty),
// on (object event -> handler), anything else is assigned as a property.
// Children: strings and numbers become text nodes, null/undefined/false/true are
// skipped, arrays are flattened.

function documentOf(el) {
  return (el && el.ownerDocument) || globalThis.document;
}

function appendChildren(el, children) {
  const doc = documentOf(el);
  for (const child of children) {
    if (Array.isArray(child)) {
      appendChildren(el, child);
    } else if (child === null || child === undefined || child === false || child === true) {
      continue;
    } else if (typeof child === 'object' && typeof child.nodeType === 'number') {
      el.appendChild(child);
    } else {
      el.appendChild(doc.createTextNode(String(child)));
    }
  }
}

function className(value) {
  if (Array.isArray(value)) return value.flat(Infinity).filter(Boolean).join(' ');
  return value ? String(value) : '';
}

export function applyProps(el, props) {
  if (!props) return el;
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class' || key === 'className') {
      // setAttribute also works for SVG elements, whose className is read-only.
      const name = className(value);
      if (name) el.setAttribute('class', name);
      else el.removeAttribute('class');
    } else if (key === 'style') {
      if (value && typeof value === 'object') {
        for (const [prop, v] of Object.entries(value)) {
          if (v === null || v === undefined || v === false) continue;
          if (prop.startsWith('--') || prop.includes('-')) el.style.setProperty(prop, String(v));
          else el.style[prop] = String(v);
        }
      } else if (typeof value === 'string') {
        el.style.cssText = value;
      }
    } else if (key === 'dataset') {
      for (const [name, v] of Object.entries(value || {})) {
        if (v === null || v === undefined || v === false) continue;
        el.dataset[name] = String(v);
      }
    } else if (key === 'attrs') {
      for (const [name, v] of Object.entries(value || {})) {
        if (v === null || v === undefined || v === false) continue;
        el.setAttribute(name, v === true ? '' : String(v));
      }
    } else if (key === 'on') {
      for (const [event, handler] of Object.entries(value || {})) {
        if (typeof handler === 'function') el.addEventListener(event, handler);
      }
    } else if (value !== undefined) {
      el[key] = value;
    }
  }
  return el;
}

export function h(tag, props, ...children) {
  const doc = globalThis.document;
  const el = doc.createElement(tag);
  applyProps(el, props);
  appendChildren(el, children);
  return el;
}

// An SVG element (icons). Same props and children rules as h().
export function svg(tag, props, ...children) {
  const doc = globalThis.document;
  const el = doc.createElementNS('http://www.w3.org/2000/svg', tag);
  applyProps(el, props);
  appendChildren(el, children);
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function replaceChildren(el, ...children) {
  clear(el);
  appendChildren(el, children);
  return el;
}

// Puts `value` on the clipboard of `doc`'s window: through the clipboard API where the webview
// offers and allows it, else by copying a hidden, selected text area. Throws when neither copies.
export async function writeClipboard(doc, value) {
  const clipboard = doc.defaultView?.navigator?.clipboard;
  if (clipboard?.writeText) {
    try {
      await clipboard.writeText(value);
      return;
    } catch {
      // not allowed in this page: the text area below
    }
  }
  const area = h('textarea', { value, readOnly: true, attrs: { 'aria-hidden': 'true' },
    style: { position: 'fixed', left: '-9999px', top: '0', opacity: '0' } });
  doc.body.appendChild(area);
  try {
    area.select();
    if (!doc.execCommand('copy')) throw new Error('copy refused');
  } finally {
    area.remove();
  }
}
