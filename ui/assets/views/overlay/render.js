// The line renderer shared by the overlay window and the OBS browser source.
//
// It keeps one DOM node per message id and touches only what changed: a new
// event updates the text of one line, adds one line or drops one line, and the
// rest of the list stays as it is. It never reads layout (no offsetHeight,
// scrollTop or getBoundingClientRect): the newest line sits at the bottom
// because the list is a bottom-aligned flex column, not because we scroll.
// Every outside text goes in through textContent.

import { languageName } from '../../core/languages.js';
import {
  NOT_SURE, failedSentence, failedTranslation, heardUnclearly, lineLanguages, untranslatedPair, untranslatedSentence, unheardSentence,
  waitingSentence, waitsForModel,
} from '../../core/line_languages.js';

const SUBTITLE_LINES = 2;
const DEFAULT_DISPLAY = 8;
const NOTE_KEYS = new Set(['offline', 'notConfigured', 'failed', 'quotaExceeded']);

function text(v) {
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

// What one line shows under the current text display mode. A line names the languages it was
// heard and translated with, its lane's as the entry keeps it (withLaneLanguages).
// `untranslated`: the pair no model here translates ({ from, to }), for a line shown untranslated;
// `failed`: why its translation failed (the engine's word), for a line shown untranslated for that.
export function lineContent(entry, appearance) {
  const original = text(entry.originalText);
  const translated = text(entry.translatedText);
  const mode = appearance?.textDisplayMode || 'both';
  let primary;
  let secondary = '';
  let pending = false;
  if (mode === 'transcription') {
    primary = original || translated;
  } else {
    primary = translated || original;
    pending = !translated && !!original && entry.inputMethod !== 'ocr';
    if (mode === 'both' && translated && original && original !== translated) secondary = original;
  }
  // A line already in the language it would go into stands once, as it was said or read: that no
  // model here translates a language into itself is nothing to tell the player.
  const { same } = lineLanguages(entry);
  // A line no model here translates shows what was said and says that it is not translated.
  const untranslated = untranslatedPair(entry);
  const failed = untranslated ? '' : failedTranslation(entry);
  if (untranslated || failed || (same && original)) {
    primary = original;
    secondary = '';
    pending = false;
  }
  const speaker = appearance?.showSpeaker === false ? '' : text(entry.speaker);
  const note = NOTE_KEYS.has(entry.note) ? entry.note : '';
  // Speech heard that could not be made out: the renderer writes the notice in place of its words.
  const unheard = heardUnclearly(entry);
  // An utterance waiting for its speech model: the renderer writes what it waits for.
  const waiting = waitsForModel(entry);
  return { primary, secondary, speaker, note, pending, untranslated, failed, unheard, waiting };
}

// The entries on screen: newest at the end, at most maxDisplayMessages in the
// chat log, the latest one or two in subtitle mode.
export function visibleEntries(list, config) {
  const max = Number(config?.behavior?.maxDisplayMessages);
  let n = Number.isFinite(max) && max > 0 ? Math.floor(max) : DEFAULT_DISPLAY;
  if (config?.mode === 'subtitle') n = Math.min(n, SUBTITLE_LINES);
  const shown = list.filter((e) => lineHasText(e));
  return shown.length > n ? shown.slice(shown.length - n) : shown;
}

function lineHasText(e) {
  return !!(text(e.translatedText) || text(e.originalText)) || heardUnclearly(e) || waitsForModel(e);
}

function setText(el, value) {
  if (el.textContent !== value) el.textContent = value;
  const empty = value === '';
  if (el.hidden !== empty) el.hidden = empty;
}

export function createOverlayRenderer(container, { doc, t }) {
  const list = doc.createElement('div');
  list.className = 'ov-lines';
  list.setAttribute('role', 'log');
  list.setAttribute('aria-live', 'polite');
  container.appendChild(list);

  const nodes = new Map(); // id -> node record
  let config = null;
  let appearanceKey = '';
  let entries = [];
  const applied = {}; // style values last written to the container

  function setVar(name, value) {
    if (applied[name] === value) return;
    applied[name] = value;
    container.style.setProperty(name, value);
  }

  function setAttr(name, value) {
    if (applied[`@${name}`] === value) return;
    applied[`@${name}`] = value;
    container.setAttribute(name, value);
  }

  function untranslatedLine(pair) {
    return untranslatedSentence(pair, t, 'overlay:', (code) => languageName(code));
  }

  function makeNode(id) {
    const el = doc.createElement('div');
    el.className = 'ov-line';
    el.dataset.id = id;
    const speaker = doc.createElement('span');
    speaker.className = 'ov-speaker';
    const body = doc.createElement('div');
    body.className = 'ov-body';
    const primary = doc.createElement('div');
    primary.className = 'ov-primary';
    const secondary = doc.createElement('div');
    secondary.className = 'ov-secondary';
    const note = doc.createElement('span');
    note.className = 'ov-note';
    speaker.hidden = true;
    secondary.hidden = true;
    note.hidden = true;
    body.append(primary, secondary);
    el.append(speaker, body, note);
    return { el, speaker, primary, secondary, note, entry: null, key: '' };
  }

  function fill(node, entry) {
    const c = lineContent(entry, config?.appearance);
    const final = !!entry.isFinal;
    const pair = c.untranslated ? `${c.untranslated.from}>${c.untranslated.to}` : '';
    const key = `${appearanceKey}\u0000${c.primary}\u0000${c.secondary}\u0000${c.speaker}\u0000${c.note}\u0000${final}\u0000${c.pending}\u0000${entry.source}\u0000${pair}\u0000${c.failed}\u0000${c.unheard}\u0000${c.waiting}\u0000${entry.originalLanguage}`;
    if (node.key === key) return;
    node.key = key;
    setText(node.primary, c.unheard ? unheardSentence(t, 'overlay:')
      : c.waiting ? waitingSentence(entry, t, 'overlay:', (code) => languageName(code)) : c.primary);
    setText(node.secondary, c.untranslated ? untranslatedLine(c.untranslated)
      : c.failed ? failedSentence(c.failed, t, 'overlay:') : c.secondary);
    setText(node.speaker, c.speaker);
    setText(node.note, c.note ? t(`overlay:note.${c.note}`) : '');
    node.el.classList.toggle('is-interim', !final);
    node.el.classList.toggle('is-pending', c.pending);
    node.el.classList.toggle('is-untranslated', !!c.untranslated || !!c.failed);
    node.el.classList.toggle('is-unsure', c.failed === NOT_SURE);
    node.el.classList.toggle('is-unheard', c.unheard);
    node.el.classList.toggle('is-waiting-model', c.waiting);
    node.el.classList.toggle('is-mic', entry.source === 'microphone' || entry.source === 'mic');
  }

  function draw() {
    const visible = visibleEntries(entries, config);
    const wanted = new Set();
    for (const e of visible) wanted.add(String(e.id));
    for (const [id, node] of nodes) {
      if (!wanted.has(id)) {
        node.el.remove();
        nodes.delete(id);
      }
    }
    let ref = list.firstChild;
    for (const e of visible) {
      const id = String(e.id);
      let node = nodes.get(id);
      if (!node) {
        node = makeNode(id);
        nodes.set(id, node);
      }
      fill(node, e);
      if (node.el === ref) {
        ref = ref.nextSibling;
      } else {
        list.insertBefore(node.el, ref);
      }
    }
    const empty = visible.length === 0;
    if (applied.empty !== empty) {
      applied.empty = empty;
      container.classList.toggle('is-empty', empty);
    }
  }

  return {
    element: list,
    setConfig(next) {
      config = next || null;
      const a = config?.appearance || {};
      const b = config?.behavior || {};
      const size = Number(a.fontSize);
      setVar('--ov-font-size', `${Number.isFinite(size) && size > 0 ? size : 20}px`);
      const opacity = Number(a.backgroundOpacity);
      setVar('--ov-bg-opacity', String(Number.isFinite(opacity) ? Math.min(1, Math.max(0, opacity)) : 0.6));
      setVar('--ov-text-color', typeof a.textColor === 'string' && a.textColor ? a.textColor : '#FFFFFF');
      const width = Number(a.overlayWidthPct);
      setVar('--ov-width-pct', `${Number.isFinite(width) && width > 0 ? Math.min(100, width) : 45}`);
      setAttr('data-mode', config?.mode === 'subtitle' ? 'subtitle' : 'chatlog');
      setAttr('data-height', typeof a.overlayHeightPreset === 'string' ? a.overlayHeightPreset : 'standard');
      setAttr('data-fade', b.fadeAnimation === false ? 'off' : 'on');
      const nextKey = `${a.textDisplayMode}|${a.showSpeaker}`;
      if (nextKey !== appearanceKey) appearanceKey = nextKey;
      draw();
    },
    setMessages(next) {
      entries = Array.isArray(next) ? next : [];
      draw();
    },
    // Texts from the interface language (the notes) are filled again.
    relabel() {
      for (const node of nodes.values()) node.key = '';
      draw();
    },
    nodeCount: () => nodes.size,
    destroy() {
      nodes.clear();
      list.remove();
    },
  };
}
