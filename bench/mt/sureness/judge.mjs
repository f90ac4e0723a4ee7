// A model's own judgement of the meaning as a sureness signal, measured on bench_sureness's kept
// translations (an experiment: the engine does not use it):
//
//   KAVREL_SURENESS_OUT=KEPT build/bench/mt/bench_sureness
//   JUDGE_MODULES_DIR=DIR node bench/mt/sureness/judge.mjs KEPT [--model GGUF] [--threads N]
//                                                          [--shots] [--reference] [--think]
//
// For every kept line SmolLM3-3B (GGUF, the newest converted one in the model cache unless
// --model names one) is asked, in its own chat form with the thinking mode off as
// devcloud/upgrader.cpp writes it, whether the translation says what the source says, and
// P(Yes) / (P(Yes) + P(No)) of its first answer token is read. A refused translation (nothing
// shown) counts as judged No without asking. Two variants of the question: --shots puts ten
// judged examples of our own (none from the benchmark's sets) before it as earlier turns;
// --reference first lets the model translate the source itself, with the upgrader's prompt, and
// gives that translation beside the one judged, for comparison (where both languages are the
// model's own; the line keeps it as "reference_smol"). --think turns the model's thinking mode on:
// it reasons first (at most --think-tokens tokens, 320 by default, then its thought is closed for
// it), and P(Yes) is read at the answer after the thought; the line keeps the thought's length
// ("thought_tokens").
//
// Prints a JSON line a direction and one {"totals": ...}: of the invented translations and of the
// good ones, how many the judge marks (P(Yes) < t) for t = 0.3, 0.5, 0.7, alone ("judge") and
// together with the engine's own mark ("either": the kept line's "marked"); then a last line with
// the same totals and the time a judgement takes (the user turn and the answer's first token, the
// system turn evaluated once), in milliseconds. $JUDGE_OUT=FILE keeps every line with its P(Yes).
//
// node-llama-cpp is the checkout's .deps/node-llama-cpp (its prebuilt libraries in
// .deps/llama-linux-x64); the bootstrap unpacks it without its npm dependencies, so they are
// installed into a folder of their own, named by JUDGE_MODULES_DIR (its node_modules is looked up
// there), e.g. from the package's own list:
//   node -e 'const p=require("./.deps/node-llama-cpp/package.json");
//     console.log(JSON.stringify({private:true,dependencies:p.dependencies}))' > DIR/package.json
//   (cd DIR && npm install --ignore-scripts --omit=optional)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const deps = path.resolve(here, '../../../.deps');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const keptFile = args[0];
if (!keptFile || keptFile.startsWith('--') || !process.env.JUDGE_MODULES_DIR) {
  console.error('usage: JUDGE_MODULES_DIR=DIR judge.mjs KEPT [--model GGUF] [--threads N]');
  process.exit(2);
}
const threads = Number(option('--threads', '2'));
const shots = args.includes('--shots');
const withReference = args.includes('--reference');
const think = args.includes('--think');
const thinkTokens = Number(option('--think-tokens', '320'));

function newestModel() {
  const root = path.join(os.homedir(), '.cache/kavrel/models/converted/smollm3-3b');
  const found = (fs.existsSync(root) ? fs.readdirSync(root) : [])
    .map((d) => path.join(root, d, 'model.gguf'))
    .filter((f) => fs.existsSync(f))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  return found[0];
}
const modelPath = option('--model', newestModel());
if (!modelPath) {
  console.error('judge.mjs: no converted smollm3-3b in the model cache: run scripts/fetch-models');
  process.exit(1);
}

// node-llama-cpp's own imports that are not beside it are looked up in JUDGE_MODULES_DIR, and its
// prebuilt package in .deps/llama-linux-x64. The hook goes into process.execArgv too: the package
// tests its binary in a child process that imports the same modules.
const hooks = `
export async function resolve(specifier, ctx, next) {
  try {
    return await next(specifier, ctx);
  } catch (e) {
    if (e?.code !== 'ERR_MODULE_NOT_FOUND' || /^[./]|:/.test(specifier)) throw e;
    if (specifier === '@node-llama-cpp/linux-x64')
      return next(${JSON.stringify(pathToFileURL(path.join(deps, 'llama-linux-x64/dist/index.js')).href)}, ctx);
    return next(specifier, { ...ctx, parentURL: ${JSON.stringify(
      pathToFileURL(path.join(path.resolve(process.env.JUDGE_MODULES_DIR), 'package.json')).href)} });
  }
}`;
const registration = `import { register } from 'node:module';
register(${JSON.stringify('data:text/javascript,' + encodeURIComponent(hooks))});`;
const registrationUrl = 'data:text/javascript,' + encodeURIComponent(registration);
process.execArgv.push('--import=' + registrationUrl);
await import(registrationUrl);
const { getLlama, LlamaLogLevel } = await import(pathToFileURL(path.join(deps, 'node-llama-cpp/dist/index.js')).href);

const names = { en: 'English', de: 'German', es: 'Spanish', fr: 'French', ro: 'Romanian', it: 'Italian', pt: 'Portuguese' };
const nameOf = (code) => names[code] ?? code;

// SmolLM3's chat form with the thinking mode off, as the upgrader writes it: the system turn
// names the reasoning mode, and the answer starts after an empty thought.
const system = '<|im_start|>system\n## Metadata\n\nReasoning Mode: /no_think\n\n## Custom Instructions\n\n' +
  'You check translations for people who play video games together. Answer Yes if the translation says what ' +
  'the player\'s line says, and No if it does not. Answer with Yes or No alone.\n\n';
// The --shots examples: a wrong word, a word left untranslated, a lost negation, something added.
const examples = [
  ['de', 'en', 'Sanitäter, ich bin unten!', 'Sanitation, I am down!', 'No'],
  ['fr', 'en', 'Ils sont trois derrière la maison.', 'There are three of them behind the house.', 'Yes'],
  ['es', 'en', 'No dispares todavía.', 'Shoot now.', 'No'],
  ['de', 'en', 'Granate links!', 'Granate left!', 'No'],
  ['en', 'de', 'Reload, I will cover you.', 'Lade nach, ich gebe dir Deckung.', 'Yes'],
  ['fr', 'en', 'On attaque le pont.', 'We attack the bridge and win the game.', 'No'],
  ['es', 'en', 'Gracias por la ayuda, equipo.', 'Thanks for the help, team.', 'Yes'],
  ['de', 'en', 'Wir brauchen Munition.', 'We need a moment.', 'No'],
  ['en', 'fr', 'Two enemies on the left.', 'Deux ennemis à gauche.', 'Yes'],
  ['en', 'de', 'Fall back to the base.', 'Fallen Sie zur Base.', 'No'],
];
const ask = (line, reference) => {
  const from = nameOf(line.source), into = nameOf(line.target);
  let body = `${from}: ${line.text.trim()}\n${into}: ${line.translation.trim()}\n`;
  if (reference) body += `A right ${into} translation, for comparison: ${reference}\n`;
  return `<|im_start|>user\n${body}\nDoes the ${into} translation say what the ${from} line says? Answer Yes or No.` +
    '<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n';
};
const shotTurns = shots ? examples.map(([source, target, text, translation, answer]) =>
  ask({ source, target, text, translation }) + answer + '<|im_end|>\n').join('') : '';
// The upgrader's prompt (devcloud/upgrader.cpp), no game named.
const translatePrompt = (line) => '<|im_start|>system\n## Metadata\n\nReasoning Mode: /no_think\n\n## Custom Instructions\n\n' +
  `You are a translator for people who play video games together. Translate the player's chat line from ${nameOf(line.source)} into ${nameOf(line.target)}. ` +
  'Keep names, numbers and game terms as players say them. Answer with the translation alone, on one line.\n\n' +
  `<|im_start|>user\n${line.text.trim()}<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n`;
const modelsOwn = new Set(['en', 'fr', 'es', 'de', 'it', 'pt']);

const lines = fs.readFileSync(keptFile, 'utf8').split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l));

const llama = await getLlama({ gpu: false, build: 'never', maxThreads: threads, logLevel: LlamaLogLevel.error });
const model = await llama.loadModel({ modelPath });
const context = await model.createContext({ contextSize: 2048, batchSize: 512, threads, sequences: 2 });
const sequence = context.getSequence();
const translating = context.getSequence();  // --reference's own translations
const [yes] = model.tokenize('Yes');
const [no] = model.tokenize('No');
const prefix = model.tokenize(system + shotTurns, true);
await sequence.evaluateWithoutGeneratingNewTokens(prefix);

const out = process.env.JUDGE_OUT ? fs.openSync(process.env.JUDGE_OUT, 'w') : null;
const times = [];
let topIsAnswer = 0, asked = 0;
// Evaluates `tokens` on `seq`, the last one asking for the Yes and No logits of what comes next.
const evaluateToAnswer = (seq, tokens) => seq.controlledEvaluate([
  ...tokens.slice(0, -1),
  [tokens.at(-1), { generateNext: { logits: { filter: { tokens: [yes, no], includeMax: true } } } }],
]);
// Reads P(Yes) of the answer into the line, counts and times it, and keeps the line.
const answer = (line, result, started) => {
  times.push(Number(process.hrtime.bigint() - started) / 1e6);
  const logits = result.at(-1).next.logits;
  const [top] = logits.keys();
  ++asked;
  if (top === yes || top === no) ++topIsAnswer;
  line.p_yes = 1 / (1 + Math.exp(logits.get(no) - logits.get(yes)));
  if (out !== null) fs.writeSync(out, JSON.stringify(line) + '\n');
};
for (const line of lines) {
  line.p_yes = 0;
  if (line.refused || line.translation.trim() === '') continue;
  const started = process.hrtime.bigint();
  let reference = null;
  if (withReference && modelsOwn.has(line.source) && modelsOwn.has(line.target)) {
    await translating.clearHistory();
    const gen = [];
    for await (const t of translating.evaluate(model.tokenize(translatePrompt(line), true), { temperature: 0 })) {
      const piece = model.detokenize([t]);
      if (model.isSpecialToken?.(t) || t === model.tokens.eos || piece.includes('<|im_end|>')) break;
      gen.push(t);
      if (model.detokenize(gen).includes('\n') || gen.length > 120) break;
    }
    reference = model.detokenize(gen).split('\n')[0].trim().replace(/^"(.*)"$/, '$1');
    line.reference_smol = reference;
  }
  if (think) {
    // The whole prompt with the thinking mode on, on the second sequence; the thought is greedy.
    await translating.clearHistory();
    const prompt = model.tokenize(system.replace('/no_think', '/think') +
      ask(line, reference).replace('<think>\n\n</think>\n', ''), true);
    const thought = [];
    for await (const t of translating.evaluate(prompt, { temperature: 0 })) {
      thought.push(t);
      if (model.detokenize(thought).includes('</think>') || thought.length >= thinkTokens ||
          t === model.tokens.eos) break;
    }
    line.thought_tokens = thought.length;
    const closing = model.detokenize(thought).includes('</think>') ? '\n' : '\n</think>\n';
    const tail = model.tokenize(closing, true);
    answer(line, await evaluateToAnswer(translating, [thought.at(-1), ...tail]), started);
    continue;
  }
  const result = await evaluateToAnswer(sequence, model.tokenize(ask(line, reference), true));
  await sequence.eraseContextTokenRanges([{ start: prefix.length, end: sequence.nextTokenIndex }]);
  answer(line, result, started);
}

const cuts = [0.3, 0.5, 0.7];
const count = (subset) => {
  const invented = subset.filter((l) => !l.good), good = subset.filter((l) => l.good);
  const row = { invented: invented.length, good: good.length, engine: {
    invented_marked: invented.filter((l) => l.marked).length, good_marked: good.filter((l) => l.marked).length } };
  for (const t of cuts) {
    const judged = (l) => l.p_yes < t;
    row[`judge_${t}`] = { invented_marked: invented.filter(judged).length, good_marked: good.filter(judged).length };
    row[`either_${t}`] = {
      invented_marked: invented.filter((l) => judged(l) || l.marked).length,
      good_marked: good.filter((l) => judged(l) || l.marked).length };
  }
  return row;
};
const directions = [...new Set(lines.map((l) => `${l.source}-${l.target}`))].sort();
for (const d of directions) {
  console.log(JSON.stringify({ direction: d, ...count(lines.filter((l) => `${l.source}-${l.target}` === d)) }));
}
const sorted = [...times].sort((a, b) => a - b);
const round = (x) => Math.round(x * 10) / 10;
console.log(JSON.stringify({
  totals: count(lines), judged: asked, top_token_yes_or_no: topIsAnswer,
  ms_per_judgement: { mean: round(times.reduce((a, b) => a + b, 0) / Math.max(times.length, 1)),
    median: round(sorted[Math.floor(sorted.length / 2)] ?? 0), max: round(sorted.at(-1) ?? 0) },
  threads, model: path.basename(path.dirname(path.dirname(modelPath))) + '/' + path.basename(path.dirname(modelPath)),
}));
await context.dispose();
await model.dispose();
await llama.dispose();
