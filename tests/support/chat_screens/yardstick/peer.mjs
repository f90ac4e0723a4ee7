// The Node OCR peer, run by the comparison test and the benchmark as a
// yardstick for the engine on the same models.
//   node peer.mjs PEER_DIR MODELS_DIR THREADS IMAGE...        one JSON line per image: its lines and
//                                                             the wall time of its read (after a warm-up read
//                                                             of the first image)
//   node peer.mjs --bench N PEER_DIR MODELS_DIR THREADS IMAGE  one JSON line: the wall time of each of N runs
// PEER_DIR is where the bootstrap installed this folder's package (.deps/ocr-peer);
// MODELS_DIR holds ch_PP-OCRv4_det_infer.onnx, ch_PP-OCRv4_rec_infer.onnx and ppocr_keys_v1.txt.
import path from 'node:path'
import { pathToFileURL } from 'node:url'

const args = process.argv.slice(2)
let runs = 0
if (args[0] === '--bench') {
  runs = Number(args[1])
  args.splice(0, 2)
  if (!Number.isInteger(runs) || runs < 1) throw new Error('--bench needs a positive run count')
}
const [peer, models, threadText, ...images] = args
const threads = Number(threadText)
if (!peer || !models || !Number.isInteger(threads) || threads < 1 || images.length === 0)
  throw new Error('usage: peer.mjs [--bench N] PEER_DIR MODELS_DIR THREADS IMAGE...')

const entry = path.join(peer, 'node_modules', '@gutenye', 'ocr-node', 'build', 'index.js')
const { default: Ocr } = await import(pathToFileURL(entry).href)

const ocr = await Ocr.create({
  models: {
    detectionPath: path.join(models, 'ch_PP-OCRv4_det_infer.onnx'),
    recognitionPath: path.join(models, 'ch_PP-OCRv4_rec_infer.onnx'),
    dictionaryPath: path.join(models, 'ppocr_keys_v1.txt'),
  },
  onnxOptions: { intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential' },
})

if (runs > 0) {
  await ocr.detect(images[0]) // warm-up
  const ms = []
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint()
    await ocr.detect(images[0])
    ms.push(Number(process.hrtime.bigint() - start) / 1e6)
  }
  process.stdout.write(`${JSON.stringify({ image: images[0], ms })}\n`)
} else {
  await ocr.detect(images[0]) // warm-up
  for (const image of images) {
    const start = process.hrtime.bigint()
    const lines = await ocr.detect(image)
    const ms = Number(process.hrtime.bigint() - start) / 1e6
    const out = lines.map((l) => ({ text: l.text, score: l.mean, box: l.box }))
    process.stdout.write(`${JSON.stringify({ image, lines: out, ms })}\n`)
  }
}
