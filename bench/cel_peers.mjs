// The JavaScript CEL evaluators that cel_bench measures ours against, run on
// the same expressions and data in the same run. cel_bench starts this with
// the folder the peers were installed into (scripts/bench keeps them in a
// cache folder outside the tree) and talks to it over standard input and
// output, one JSON line each way:
//
//   in:  {"data": …, "cases": [{"text": …, "global_form": …, "batch_divisor": n}], "eval_batch": n,
//         "parse_batch": n, "batches": n}
//   out: {"peers": [{"name": …, "version": …, "results": [JSON or null], "notes": […]}]}
//   in:  "round"   (as often as cel_bench wants)
//   out: {"eval": [[ns, …] per peer], "parse_eval": [[ns, …] per peer]}
//
// A round times, for each peer and case, `batches` batches of evaluations of
// the parsed expression and of parse-and-evaluate, and answers the fastest
// batch of each, per evaluation: a batch that the machine's other work
// interrupted then does not count, as it does not on cel_bench's side.

import {createRequire} from 'node:module'
import {readFileSync} from 'node:fs'
import {join} from 'node:path'
import {createInterface} from 'node:readline'
import {pathToFileURL} from 'node:url'

const folder = process.argv[2]
if (!folder) {
  process.stderr.write('usage: node cel_peers.mjs <folder the peers are installed in>\n')
  process.exit(2)
}
const resolve = createRequire(join(folder, 'package.json')).resolve

async function load(name) {
  const entry = resolve(name)
  // Not every package exports its package.json: read it from its folder.
  const manifest = JSON.parse(readFileSync(join(folder, 'node_modules', name, 'package.json'), 'utf8'))
  return {module: await import(pathToFileURL(entry).href), version: manifest.version}
}

// Each peer as parse(text) → evaluate(context) and evaluate(text, context).
// cel-js has no receiver-style functions (`x.size()`, `s.startsWith(p)`) and
// no string(): it gets each case's spelling with global functions, and those
// two functions as its own.
async function peers() {
  const marc = await load('@marcbachmann/cel-js')
  const chrome = await load('cel-js')
  const globals = {
    string: (v) => String(v),
    startsWith: (s, prefix) => s.startsWith(prefix)
  }
  return [
    {
      name: '@marcbachmann/cel-js',
      version: marc.version,
      spelling: (c) => c.text,
      parse: (text) => marc.module.parse(text),
      evaluateParsed: (parsed, context) => parsed(context),
      evaluate: (text, context) => marc.module.evaluate(text, context)
    },
    {
      name: 'cel-js',
      version: chrome.version,
      spelling: (c) => c.global_form ?? c.text,
      parse: (text) => {
        const parsed = chrome.module.parse(text)
        if (!parsed.isSuccess) throw new Error(parsed.errors.join(', '))
        return parsed.cst
      },
      evaluateParsed: (parsed, context) => chrome.module.evaluate(parsed, context, globals),
      evaluate: (text, context) => chrome.module.evaluate(text, context, globals)
    }
  ]
}

// Results as JSON text comparable with ours: integers come back as BigInt.
function asJson(value) {
  return JSON.parse(JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? Number(v) : v)))
}

const lines = createInterface({input: process.stdin})[Symbol.asyncIterator]()
const setup = JSON.parse((await lines.next()).value)
const context = {data: setup.data}
const all = await peers()
const prepared = all.map((peer) => {
  const notes = []
  const cases = setup.cases.map((c) => {
    const text = peer.spelling(c)
    if (text !== c.text) notes.push(`${c.text} as ${text}`)
    try {
      const parsed = peer.parse(text)
      return {text, parsed, divisor: c.batch_divisor ?? 1, result: asJson(peer.evaluateParsed(parsed, context))}
    } catch (error) {
      notes.push(`${text}: ${error.message}`)
      return null
    }
  })
  return {peer, cases, notes}
})
process.stdout.write(
  JSON.stringify({
    peers: prepared.map(({peer, cases, notes}) => ({
      name: peer.name,
      version: peer.version,
      results: cases.map((c) => (c ? c.result : null)),
      notes
    }))
  }) + '\n'
)

function fastest(batches, size, run) {
  let best = Infinity
  for (let b = 0; b < batches; b++) {
    const start = process.hrtime.bigint()
    for (let i = 0; i < size; i++) run()
    best = Math.min(best, Number(process.hrtime.bigint() - start) / size)
  }
  return best
}

for (let line = await lines.next(); !line.done; line = await lines.next()) {
  if (line.value !== 'round') continue
  const answer = {eval: [], parse_eval: []}
  for (const {peer, cases} of prepared) {
    answer.eval.push(
      cases.map((c) =>
        c
          ? fastest(setup.batches, Math.floor(setup.eval_batch / c.divisor), () =>
              peer.evaluateParsed(c.parsed, context)
            )
          : null
      )
    )
    answer.parse_eval.push(
      cases.map((c) =>
        c ? fastest(setup.batches, Math.floor(setup.parse_batch / c.divisor), () => peer.evaluate(c.text, context)) : null
      )
    )
  }
  process.stdout.write(JSON.stringify(answer) + '\n')
}
