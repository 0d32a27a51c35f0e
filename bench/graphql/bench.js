// The reference implementation on the same request: parse + validate + execute (graphqlSync), and
// the same with JSON.stringify of the response. Prints requests per second for each.
'use strict';

const fs = require('fs');
const path = require('path');
const oracle = path.join(__dirname, '../../tests/oracle');
const { graphqlSync } = require(path.join(oracle, 'node_modules/graphql'));
const { schema, rootValue, contextValue } = require(path.join(oracle, 'schema.js'));

const source = fs.readFileSync(path.join(__dirname, 'query.graphql'), 'utf8');
const variableValues = JSON.parse(fs.readFileSync(path.join(__dirname, 'variables.json'), 'utf8'));
const seconds = Number(process.env.BENCH_SECONDS || 3);

function stringify(v) {
  return JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? Number(x) : x));
}

function measure(name, fn) {
  for (let i = 0; i < 2000; i++) fn();  // warm-up
  let n = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < end) {
    for (let i = 0; i < 100; i++) fn();
    n += 100;
    now = process.hrtime.bigint();
  }
  const secs = Number(now - start) / 1e9;
  console.log(`${name.padEnd(32)} ${(n / secs).toFixed(0).padStart(10)} req/s  ${((secs / n) * 1e6).toFixed(1).padStart(8)} us/req`);
}

const run = () => graphqlSync({ schema, source, rootValue, contextValue, variableValues });
const first = run();
if (first.errors) throw new Error(JSON.stringify(first.errors));
measure('reference parse+validate+execute', run);
measure('reference ... + JSON text', () => stringify(run()));
