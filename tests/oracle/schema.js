// The shared test schema, built with the reference implementation. TestSchema.cpp builds the same
// schema with our engine; both must stay alike field by field.
'use strict';

const {
  GraphQLSchema, GraphQLObjectType, GraphQLInputObjectType, GraphQLScalarType, GraphQLList, GraphQLNonNull,
  GraphQLString, GraphQLInt, GraphQLFloat, GraphQLBoolean, GraphQLID, GraphQLError, Kind, print,
} = require('graphql');
const { inspect } = require('graphql/jsutils/inspect.js');

const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

const Int64 = new GraphQLScalarType({
  name: 'Int64',
  description: 'A signed 64-bit integer.',
  serialize(v) {
    if (typeof v === 'bigint') {
      if (v < INT64_MIN || v > INT64_MAX) throw new GraphQLError(`Int64 cannot represent value: ${inspect(v)}`);
      return v;
    }
    if (typeof v === 'number' && Number.isInteger(v)) return BigInt(v);
    throw new GraphQLError(`Int64 cannot represent value: ${inspect(v)}`);
  },
  parseValue(v) {
    if (typeof v !== 'number' || !Number.isInteger(v)) {
      throw new GraphQLError(`Int64 cannot represent non-integer value: ${inspect(v)}`);
    }
    const b = BigInt(v);
    if (b < INT64_MIN || b > INT64_MAX) {
      throw new GraphQLError(`Int64 cannot represent non 64-bit signed integer value: ${inspect(v)}`);
    }
    return b;
  },
  parseLiteral(node) {
    if (node.kind !== Kind.INT) {
      throw new GraphQLError(`Int64 cannot represent non-integer value: ${print(node)}`, { nodes: node });
    }
    const b = BigInt(node.value);
    if (b < INT64_MIN || b > INT64_MAX) {
      throw new GraphQLError(`Int64 cannot represent non 64-bit signed integer value: ${node.value}`, { nodes: node });
    }
    return b;
  },
});

// DateTime: the text YYYY-MM-DDTHH:MM:SSZ outside, seconds since 1970-01-01T00:00:00Z inside.
function daysFromCivil(y, m, d) {
  y -= m <= 2 ? 1 : 0;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}
function civilFromDays(z) {
  z += 719468;
  const era = Math.floor(z / 146097);
  const doe = z - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const d = doy - Math.floor((153 * mp + 2) / 5) + 1;
  const m = mp < 10 ? mp + 3 : mp - 9;
  return [era * 400 + yoe + (m <= 2 ? 1 : 0), m, d];
}
function parseDateTime(s) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z$/.exec(s);
  if (!m) return undefined;
  const [y, mo, d, h, mi, se] = m.slice(1).map(Number);
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  const monthDays = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || h > 23 || mi > 59 || se > 59) return undefined;
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}
const pad = (n, w) => String(n).padStart(w, '0');
function formatDateTime(secs) {
  const days = Math.floor(secs / 86400);
  const rest = secs - days * 86400;
  const [y, m, d] = civilFromDays(days);
  if (y < 0 || y > 9999) return undefined;
  return `${pad(y, 4)}-${pad(m, 2)}-${pad(d, 2)}T${pad(Math.floor(rest / 3600), 2)}:` +
    `${pad(Math.floor((rest % 3600) / 60), 2)}:${pad(rest % 60, 2)}Z`;
}

const DateTime = new GraphQLScalarType({
  specifiedByURL: 'https://example.com/datetime',
  name: 'DateTime',
  description: 'A point in time, written YYYY-MM-DDTHH:MM:SSZ.',
  serialize(v) {
    if (typeof v === 'number' && Number.isInteger(v)) {
      const s = formatDateTime(v);
      if (s !== undefined) return s;
    }
    if (typeof v === 'string' && parseDateTime(v) !== undefined) return v;
    throw new GraphQLError(`DateTime cannot represent value: ${inspect(v)}`);
  },
  parseValue(v) {
    if (typeof v !== 'string') throw new GraphQLError(`DateTime cannot represent a non string value: ${inspect(v)}`);
    const secs = parseDateTime(v);
    if (secs === undefined) throw new GraphQLError(`DateTime cannot represent an invalid date-time string: ${inspect(v)}`);
    return secs;
  },
  parseLiteral(node) {
    if (node.kind !== Kind.STRING) {
      throw new GraphQLError(`DateTime cannot represent a non string value: ${print(node)}`, { nodes: node });
    }
    const secs = parseDateTime(node.value);
    if (secs === undefined) {
      throw new GraphQLError(`DateTime cannot represent an invalid date-time string: ${print(node)}`, { nodes: node });
    }
    return secs;
  },
});

const nn = (t) => new GraphQLNonNull(t);
const list = (t) => new GraphQLList(t);

// ---- Data ---------------------------------------------------------------------------------------

const DEPTS = [
  { id: 10n, name: 'research' },
  { id: 20n, name: 'sales' },
  { id: 4294967296n, name: 'archive' },
];
const USERS = [];
for (let i = 1; i <= 20; i++) {
  USERS.push({
    id: BigInt(i),
    name: `user${String(i).padStart(2, '0')}`,
    age: 20 + ((i * 7) % 40),
    email: i % 4 === 0 ? null : `user${i}@example.com`,
    createat: 1600000000 + i * 86400,
    deptId: DEPTS[i % 3].id,
    tags: i % 2 === 0 ? ['even', `t${i}`] : [`t${i}`],
    score: i * 1.25,
    active: i % 3 !== 0,
  });
}

// State of the mutations; reset before every request.
const state = { counter: 0, log: [] };
function reset() {
  state.counter = 0;
  state.log = [];
}

// Arguments as text, keys in definition order, 64-bit integers as plain numbers.
function canonical(v) {
  return JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? `@@${x}@@` : x)).replace(/"@@(-?\d+)@@"/g, '$1');
}

function pageOf(all, args) {
  let rows = all.slice();
  if (args.filtercond != null) rows = rows.filter((u) => u.name.includes(args.filtercond));
  const order = args.orderbycond ?? [];
  if (order.length > 0) {
    const { field, orderdir } = order[0];
    if (!['id', 'name', 'age'].includes(field)) throw new GraphQLError(`cannot order by ${field}`);
    const dir = orderdir === 'desc' ? -1 : 1;
    rows.sort((a, b) => (a[field] < b[field] ? -dir : a[field] > b[field] ? dir : 0));
  }
  const first = args.pagecond?.first ?? 1000;
  const page = rows.slice(0, first);
  return { data: page, pageinfo: { hasNextPage: rows.length > first, hasPreviousPage: false, totalCount: rows.length } };
}

// ---- Types --------------------------------------------------------------------------------------

const OrderBy = new GraphQLInputObjectType({
  name: 'OrderBy',
  fields: { field: { type: nn(GraphQLString) }, orderdir: { type: GraphQLString, defaultValue: 'asc' } },
});
const PageCond = new GraphQLInputObjectType({
  name: 'PageCond',
  fields: {
    cursorname: { type: GraphQLString }, first: { type: GraphQLInt }, after: { type: GraphQLString },
    last: { type: GraphQLInt }, before: { type: GraphQLString },
  },
});
const AggrCond = new GraphQLInputObjectType({
  name: 'AggrCond',
  fields: { field: { type: nn(GraphQLString) }, aggrop: { type: nn(GraphQLString) } },
});
const EchoInput = new GraphQLInputObjectType({
  name: 'EchoInput',
  fields: () => ({
    name: { type: nn(GraphQLString) },
    tags: { type: list(nn(GraphQLString)) },
    size: { type: GraphQLInt, defaultValue: 7 },
    big: { type: Int64 },
    when: { type: DateTime },
    nested: { type: EchoInput },
  }),
});

const LegacyOpts = new GraphQLInputObjectType({
  name: 'LegacyOpts',
  description: 'Options of the old greeting.',
  fields: {
    mode: { type: GraphQLString, defaultValue: 'plain', description: 'How to greet.' },
    oldMode: { type: GraphQLString, deprecationReason: 'Use mode.' },
    ids: { type: list(GraphQLID), defaultValue: ['7', 'x"y\n'] },
    ratio: { type: GraphQLFloat, defaultValue: 0.5 },
  },
});

const PageInfo = new GraphQLObjectType({
  name: 'PageInfo',
  fields: {
    hasNextPage: { type: nn(GraphQLBoolean) },
    hasPreviousPage: { type: nn(GraphQLBoolean) },
    totalCount: { type: nn(GraphQLInt) },
  },
});

const Dept = new GraphQLObjectType({
  name: 'Dept',
  description: 'A department.',
  fields: () => ({
    id: { type: nn(Int64) },
    name: { type: GraphQLString },
    users: {
      type: list(nn(User)),
      args: { first: { type: GraphQLInt, defaultValue: 2 } },
      resolve: (d, args) => USERS.filter((u) => u.deptId === d.id).slice(0, args.first),
    },
  }),
});

const User = new GraphQLObjectType({
  name: 'User',
  description: 'A user.',
  fields: () => ({
    id: { type: nn(Int64) },
    name: { type: nn(GraphQLString) },
    age: { type: GraphQLInt },
    email: { type: GraphQLString },
    createat: { type: DateTime },
    dept: { type: Dept, resolve: (u) => DEPTS.find((d) => d.id === u.deptId) ?? null },
    tags: { type: list(GraphQLString) },
    score: { type: GraphQLFloat },
    active: { type: GraphQLBoolean },
  }),
});

const UserPage = new GraphQLObjectType({
  name: 'UserPage',
  fields: { data: { type: nn(list(nn(User))) }, pageinfo: { type: nn(PageInfo) } },
});

const Nested = new GraphQLObjectType({
  name: 'Nested',
  fields: () => ({
    value: { type: GraphQLString },
    inner: { type: nn(Nested), resolve: (n) => ({ value: `${n.value}.inner` }) },
    nullable: { type: Nested, resolve: (n) => ({ value: `${n.value}.nullable` }) },
    failing: { type: nn(GraphQLString), resolve: () => { throw new Error('failing field'); } },
    maybe: { type: GraphQLString, resolve: () => { throw new Error('maybe failed'); } },
    items: { type: nn(list(nn(Nested))), resolve: (n) => [{ value: `${n.value}.0` }, { value: `${n.value}.1` }] },
    loose: { type: list(Nested), resolve: (n) => [{ value: `${n.value}.0` }, null] },
  }),
});

const Query = new GraphQLObjectType({
  name: 'Query',
  fields: {
    hello: { type: GraphQLString },
    whoami: { type: GraphQLString, resolve: (src, args, ctx) => ctx.user },
    user: {
      type: User,
      args: { id: { type: nn(Int64) } },
      resolve: (src, args) => USERS.find((u) => u.id === args.id) ?? null,
    },
    users: {
      type: UserPage,
      args: {
        filtercond: { type: GraphQLString },
        orderbycond: { type: list(nn(OrderBy)) },
        pagecond: { type: PageCond },
        aggrcond: { type: list(nn(AggrCond)) },
      },
      resolve: (src, args) => pageOf(USERS, args),
    },
    echo: {
      type: GraphQLString,
      args: {
        text: { type: GraphQLString }, int: { type: GraphQLInt }, float: { type: GraphQLFloat },
        bool: { type: GraphQLBoolean }, id: { type: GraphQLID }, big: { type: Int64 }, when: { type: DateTime },
        list: { type: list(GraphQLInt) }, matrix: { type: list(list(nn(GraphQLString))) }, input: { type: EchoInput },
        inputs: { type: list(nn(EchoInput)) }, required: { type: nn(GraphQLString), defaultValue: 'dflt' },
      },
      resolve: (src, args) => canonical(args),
    },
    fail: {
      type: GraphQLString,
      args: { message: { type: GraphQLString, defaultValue: 'boom' } },
      resolve: (src, args) => { throw new Error(args.message); },
    },
    failNonNull: { type: nn(GraphQLString), resolve: () => { throw new Error('non-null failed'); } },
    nullNonNull: { type: nn(GraphQLString), resolve: () => null },
    strictList: { type: list(nn(GraphQLString)), resolve: () => ['a', null, 'c'] },
    looseList: { type: list(GraphQLString), resolve: () => ['a', null, 'c'] },
    badInt: { type: GraphQLInt, resolve: () => 5000000000 },
    floatInt: { type: GraphQLInt, resolve: () => 2.5 },
    badString: { type: GraphQLString, resolve: () => ({ a: 1, b: [1, 2] }) },
    bigValue: { type: Int64, resolve: () => 9007199254740993n },
    date: { type: DateTime, resolve: () => 1700000000 },
    badDate: { type: DateTime, resolve: () => 'yesterday' },
    notList: { type: list(GraphQLString), resolve: () => 'x' },
    nested: { type: Nested, resolve: () => ({ value: 'n' }) },
    legacyGreeting: {
      type: GraphQLString,
      description: 'The old greeting.',
      deprecationReason: 'Use hello.',
      args: {
        style: { type: GraphQLString, deprecationReason: 'Styles are gone.' },
        opts: { type: LegacyOpts, defaultValue: { mode: 'loud', ratio: 2 } },
      },
      resolve: () => 'hi',
    },
    nestedNonNull: { type: nn(Nested), resolve: () => ({ value: 'nn' }) },
  },
});

const Mutation = new GraphQLObjectType({
  name: 'Mutation',
  fields: {
    add: {
      type: nn(GraphQLInt),
      args: { n: { type: nn(GraphQLInt) } },
      resolve: (src, args) => {
        if (args.n < 0) throw new Error(`cannot add ${args.n}`);
        state.counter += args.n;
        state.log.push(args.n);
        return state.counter;
      },
    },
    createUser: {
      type: User,
      args: { name: { type: nn(GraphQLString) }, age: { type: GraphQLInt }, dept: { type: Int64 } },
      resolve: (src, args) => {
        state.counter += 1;
        return { id: BigInt(100 + state.counter), name: args.name, age: args.age ?? null, deptId: args.dept ?? null };
      },
    },
    log: { type: nn(list(nn(GraphQLInt))), resolve: () => state.log.slice() },
  },
});

const schema = new GraphQLSchema({ query: Query, mutation: Mutation });

module.exports = { schema, reset, rootValue: { hello: 'world' }, contextValue: { user: 'tester' } };
