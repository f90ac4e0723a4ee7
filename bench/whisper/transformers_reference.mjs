// Decodes a list of WAV files with transformers.js (an independent Whisper decoder on ONNX
// Runtime for Node) and a hub model, as the second reference the engine is compared with:
//
//   node transformers_reference.mjs LIST [--model Xenova/whisper-tiny] [--threads N] [--warmup N]
//
// LIST as whisper_files reads it: lines "PATH<TAB>LANGUAGE[<TAB>...]", PATH relative to LIST's
// folder, 16-bit mono PCM at 16 kHz. Each file is decoded with its language given, the
// pipeline's defaults otherwise (greedy, Whisper's 30 s window), fp32 weights. Prints the same
// JSON lines as sherpa_reference.py and whisper_files: one per file, then {"total": true}.
// decode_seconds is the pipeline call (features, encoder, decoder).
//
// The package is not part of the product: side_by_side.py installs the pinned version into a
// folder of its own, named by TRANSFORMERS_JS_DIR (its node_modules is looked up there). The
// model comes from the hub by name into TRANSFORMERS_CACHE_DIR (default: the package's own
// cache folder).
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

if (!process.env.TRANSFORMERS_JS_DIR) {
  console.error('TRANSFORMERS_JS_DIR: the folder @huggingface/transformers is installed in');
  process.exit(2);
}
const packageDir = path.resolve(process.env.TRANSFORMERS_JS_DIR);
const { pipeline, env } = createRequire(path.join(packageDir, 'package.json'))('@huggingface/transformers');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const list = args[0];
if (!list || list.startsWith('--')) {
  console.error('usage: transformers_reference.mjs LIST [--model M] [--threads N] [--warmup N]');
  process.exit(2);
}
const model = option('--model', 'Xenova/whisper-tiny');
const threads = Number(option('--threads', '1'));
const warmup = Number(option('--warmup', '1'));
if (process.env.TRANSFORMERS_CACHE_DIR) env.cacheDir = process.env.TRANSFORMERS_CACHE_DIR;

function readWav(file) {
  const buf = fs.readFileSync(file);
  if (buf.toString('ascii', 0, 4) !== 'RIFF' || buf.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${file}: not a WAV file`);
  }
  for (let at = 12; at + 8 <= buf.length;) {
    const id = buf.toString('ascii', at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      const [tag, channels, rate, bits] = [buf.readUInt16LE(at + 8), buf.readUInt16LE(at + 10),
        buf.readUInt32LE(at + 12), buf.readUInt16LE(at + 22)];
      if (tag !== 1 || channels !== 1 || rate !== 16000 || bits !== 16) {
        throw new Error(`${file}: not 16-bit mono PCM at 16 kHz`);
      }
    } else if (id === 'data') {
      const samples = new Float32Array(size / 2);
      for (let i = 0; i < samples.length; ++i) samples[i] = buf.readInt16LE(at + 8 + 2 * i) / 32768;
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no PCM data`);
}

const items = fs.readFileSync(list, 'utf8').split('\n')
  .filter((line) => line.trim() && !line.startsWith('#'))
  .map((line) => {
    const [file, language] = line.split('\t');
    return { file, language, samples: readWav(path.join(path.dirname(list), file)) };
  });

const loadStart = performance.now();
const asr = await pipeline('automatic-speech-recognition', model, {
  dtype: 'fp32',
  device: 'cpu',
  session_options: { intraOpNumThreads: threads, interOpNumThreads: 1 },
});
const loadSeconds = (performance.now() - loadStart) / 1000;
const decode = (item) => asr(item.samples, { language: item.language, task: 'transcribe' });

const warmed = new Set();
for (const item of items) {
  if (warmed.has(item.language)) continue;
  warmed.add(item.language);
  for (let i = 0; i < warmup; ++i) await decode(item);
}

let totalAudio = 0;
let totalDecode = 0;
for (const item of items) {
  const start = performance.now();
  const result = await decode(item);
  const seconds = (performance.now() - start) / 1000;
  const audio = item.samples.length / 16000;
  totalAudio += audio;
  totalDecode += seconds;
  console.log(JSON.stringify({
    file: item.file, language: item.language, text: result.text.trim(), audio_seconds: audio,
    decode_seconds: seconds, rtf: seconds / audio,
  }));
}
const pkg = JSON.parse(fs.readFileSync(
  path.join(packageDir, 'node_modules', '@huggingface', 'transformers', 'package.json'), 'utf8'));
console.log(JSON.stringify({
  total: true, files: items.length, audio_seconds: totalAudio, decode_seconds: totalDecode,
  rtf: totalDecode / totalAudio, load_seconds: loadSeconds, threads, model, transformers_js: pkg.version,
}));
