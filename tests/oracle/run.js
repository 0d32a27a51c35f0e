// Runs the requests of case files with the reference implementation.
//   node run.js check FILE...   prints one JSON line per case: {"file", "case", "result"}
//   node run.js record FILE...  writes each case's reference result into its file as the expectation
//                               (cases that carry a "---- reference" section keep theirs)
// Results are written as the response format has them: "data" only when execution started, and
// "locations" only when an error has places.
'use strict';

const fs = require('fs');
const { graphqlSync } = require('graphql');
const { schema, reset, rootValue, contextValue } = require('./schema.js');

function parseCases(text) {
  const lines = text.split('\n');
  const cases = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.startsWith('case ')) {
      i++;
      continue;
    }
    const c = { name: line.slice(5).trim(), start: i, operationName: null, variables: null };
    i++;
    while (i < lines.length && lines[i] !== 'query') {
      const l = lines[i];
      if (l.startsWith('operation ')) c.operationName = l.slice(10).trim();
      else if (l.startsWith('variables ')) c.variables = JSON.parse(l.slice(10));
      else if (l.trim() !== '') throw new Error(`${c.name}: unexpected line: ${l}`);
      i++;
    }
    i++;
    const q = [];
    while (i < lines.length && lines[i] !== '----') q.push(lines[i++]);
    if (i >= lines.length) throw new Error(`${c.name}: no "----" line`);
    c.query = q.join('\n');
    c.expectedLine = i + 1;
    i += 2;
    if (i < lines.length && lines[i].startsWith('---- reference')) {
      c.hasReference = true;
      i += 2;
    }
    c.end = i;
    cases.push(c);
  }
  return cases;
}

function normalise(result) {
  const out = {};
  if (result.data !== undefined) out.data = result.data;
  if (result.errors && result.errors.length > 0) {
    out.errors = result.errors.map((e) => {
      const j = e.toJSON();
      const o = { message: j.message };
      if (j.locations !== undefined && j.locations.length > 0) o.locations = j.locations;
      if (j.path !== undefined) o.path = j.path;
      if (j.extensions !== undefined && Object.keys(j.extensions).length > 0) o.extensions = j.extensions;
      return o;
    });
  }
  if (result.extensions !== undefined && Object.keys(result.extensions).length > 0) out.extensions = result.extensions;
  return out;
}

function stringify(v) {
  return JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? `@@${x}@@` : x)).replace(/"@@(-?\d+)@@"/g, '$1');
}

function run(c) {
  reset();
  const result = graphqlSync({
    schema, source: c.query, rootValue, contextValue, variableValues: c.variables, operationName: c.operationName,
  });
  return stringify(normalise(result));
}

const [mode, ...files] = process.argv.slice(2);
for (const file of files) {
  const text = fs.readFileSync(file, 'utf8');
  const cases = parseCases(text);
  if (mode === 'check') {
    for (const c of cases) process.stdout.write(`{"file":${JSON.stringify(file)},"case":${JSON.stringify(c.name)},"result":${run(c)}}\n`);
  } else if (mode === 'record') {
    const lines = text.split('\n');
    for (const c of cases) {
      // A case that records a deliberate difference keeps our expectation; the reference's own
      // result goes below its "---- reference" line.
      if (c.hasReference) lines[c.expectedLine + 2] = run(c);
      else lines[c.expectedLine] = run(c);
    }
    fs.writeFileSync(file, lines.join('\n').replace(/([^\n])\ncase /g, '$1\n\ncase '));
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
}
