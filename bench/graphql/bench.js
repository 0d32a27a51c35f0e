// The peers on the same requests, one core: the reference implementation (graphqlSync: parse +
// validate + execute each time) and graphql-jit (the query compiled once, the compiled query run
// each time), with and without JSON.stringify of the response, for the typical request and the
// fragment-heavy document. Prints requests per second for each.
'use strict';

const fs = require('fs');
const path = require('path');
const oracle = path.join(__dirname, '../../tests/oracle');
const { graphqlSync, parse } = require(path.join(oracle, 'node_modules/graphql'));
const { compileQuery, isCompiledQuery } = require(path.join(oracle, 'node_modules/graphql-jit'));
const { schema, rootValue, contextValue } = require(path.join(oracle, 'schema.js'));

const source = fs.readFileSync(path.join(__dirname, 'query.graphql'), 'utf8');
const variableValues = JSON.parse(fs.readFileSync(path.join(__dirname, 'variables.json'), 'utf8'));
const seconds = Number(process.env.BENCH_SECONDS || 3);

// The same text as FragmentHeavy() in GraphqlBench.cpp.
let fragments = '{';
for (let i = 0; i < 1660; i++) fragments += ` ...f${i}`;
fragments += ' }\n';
for (let i = 0; i < 1660; i++) fragments += `fragment f${i} on Query { hello }\n`;

function stringify(v) {
  return JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? Number(x) : x));
}

function measure(name, fn, warmup = 2000, batch = 10) {
  for (let i = 0; i < warmup; i++) fn();
  let n = 0;
  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < end) {
    for (let i = 0; i < batch; i++) fn();
    n += batch;
    now = process.hrtime.bigint();
  }
  const secs = Number(now - start) / 1e9;
  const cpu = process.cpuUsage(cpuStart);
  const cpuSecs = (cpu.user + cpu.system) / 1e6;
  // Wall time per request, and CPU time (all threads of the process: on a loaded machine this is
  // the figure to set beside Google Benchmark's CPU column).
  console.log(`${name.padEnd(40)} ${(n / secs).toFixed(0).padStart(10)} req/s  ${((secs / n) * 1e6).toFixed(1).padStart(10)} us/req wall ${((cpuSecs / n) * 1e6).toFixed(1).padStart(10)} us/req cpu`);
}

function check(result) {
  if (result.errors) throw new Error(JSON.stringify(result.errors));
  return result;
}

const reference = (text, variables) => () => graphqlSync({ schema, source: text, rootValue, contextValue, variableValues: variables });
function jit(text, variables) {
  const compiled = compileQuery(schema, parse(text));
  if (!isCompiledQuery(compiled)) throw new Error(JSON.stringify(compiled));
  return () => compiled.query(rootValue, contextValue, variables);
}

const typicalRef = reference(source, variableValues);
const typicalJit = jit(source, variableValues);
check(typicalRef());
check(typicalJit());
measure('reference parse+validate+execute', typicalRef);
measure('reference ... + JSON text', () => stringify(typicalRef()));
measure('graphql-jit compiled execute', typicalJit);
measure('graphql-jit ... + JSON text', () => stringify(typicalJit()));

const heavyRef = () => check(reference(fragments, {})());
const heavyJit = jit(fragments, {});
check(heavyJit());
measure('reference fragment-heavy', heavyRef, 1, 1);
measure('graphql-jit fragment-heavy (compiled)', heavyJit, 100);
