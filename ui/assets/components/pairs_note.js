// The note under the language pickers that says, before a start, how the lines of each pair the
// chosen languages make will be translated. It asks the application again whenever the pairs
// change, after each final line (what the cloud service answered for a pair may have changed
// with it) and when the engine tells that the service stopped or started answering again
// ("mt-service-health"); an answer to an older question is dropped. A failed question (an application without
// the command among them) leaves the note empty and hidden: it is a hint, never an error.
// A pair whose latest line this computer translated because the cloud service did not answer
// says so (service_lines.js), whatever the answer said, until the service translates one again.

import { h, replaceChildren } from '../lib/dom.js';
import { MT_SERVICE_HEALTH, TRANSLATION_RESULT } from '../core/events.js';
import { languageName } from '../core/languages.js';
import { lanePairs, pairLines, pairsRequest, pairStatuses, PAIRS_COMMAND, withServiceLines } from '../core/translation_pairs.js';
import { serviceLinesOf } from '../core/service_lines.js';

// createPairsNote(ctx, languages) → { element, refresh({ force }), lineTranslated(), dispose() }
//   languages(): the languages section as the pickers show it now (native, micLanguage,
//   desktopLanguage, conversationMode). refresh() asks when the pairs differ from the last asked,
//   refresh({ force: true }) in any case (the view opening). lineTranslated(): a line that sends
//   no event (a typed one) came back; the note asks again as after a final line.
export function createPairsNote(ctx, languages, { locale = () => ctx.i18n?.language?.() || 'en' } = {}) {
  const t = ctx.t;
  const list = h('ul', { class: 'pairs-note-list' });
  const element = h('div', {
    class: 'pairs-note', hidden: true, dataset: { field: 'translation-pairs' }, attrs: { role: 'status', 'aria-live': 'polite' },
  }, list);
  let asked = null; // the JSON of the last question
  let seq = 0;
  let disposed = false;
  const service = serviceLinesOf(ctx);
  let statuses = []; // the latest answer's

  function paint() {
    const ui = locale();
    show(pairLines(withServiceLines(statuses, service.notAnswering), t, (c) => languageName(c, ui)));
  }

  function show(lines) {
    replaceChildren(list, lines.map((l) => h('li', {
      class: ['pairs-note-line', `is-${l.status.replace(/_/g, '-')}`, l.untranslated && 'is-untranslated'],
      dataset: { source: l.source, target: l.target, status: l.status },
    }, l.text)));
    element.hidden = lines.length === 0;
  }

  async function refresh({ force = false } = {}) {
    if (disposed) return;
    const request = pairsRequest(lanePairs(languages()));
    const key = JSON.stringify(request);
    if (!force && key === asked) return;
    asked = key;
    const mine = ++seq;
    if (request.pairs.length === 0) { statuses = []; show([]); return; }
    let answer;
    try {
      answer = await ctx.transport.invoke(PAIRS_COMMAND, request);
    } catch (err) {
      if (mine !== seq || disposed) return;
      ctx.log?.debug?.(`[pairs] ${PAIRS_COMMAND} not answered:`, err);
      statuses = [];
      show([]);
      return;
    }
    if (mine !== seq || disposed) return;
    statuses = pairStatuses(request, answer);
    paint();
  }

  // A final line: asked again once the question in flight is answered, never more than one at a time.
  let asking = null;
  let again = false;
  function afterLine() {
    if (disposed) return;
    if (asking) { again = true; return; }
    asking = refresh({ force: true }).finally(() => {
      asking = null;
      if (again) { again = false; afterLine(); }
    });
  }
  const off = typeof ctx.transport?.on === 'function'
    ? ctx.transport.on(TRANSLATION_RESULT, (p) => { if (p?.message?.isFinal) afterLine(); })
    : null;
  const offHealth = typeof ctx.transport?.on === 'function' ? ctx.transport.on(MT_SERVICE_HEALTH, () => afterLine()) : null;
  // A line told the service's state anew (a typed line too, which sends no event).
  const offService = service.subscribe(() => { if (!disposed) paint(); });

  return {
    element,
    refresh,
    lineTranslated: afterLine,
    dispose() {
      disposed = true;
      if (typeof off === 'function') off();
      if (typeof offHealth === 'function') offHealth();
      offService();
    },
  };
}
