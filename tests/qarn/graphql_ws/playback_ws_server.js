// The playback service's live connection for the tests: graphql-ws (the
// graphql-transport-ws reference server) on ws, over TLS and in the clear,
// path /api/playback/ws. Prints "PORT <tls port>" and "PLAIN <port>", then
// one line per event: "RECV <message>", "WSPING", "CLOSE <code> <reason>".
//
// Authorization "Bearer good-token" is acknowledged, "Bearer never" is never
// answered, anything else refused (4403). Each subscription of the schema
// sends its updates at once; volumeUpdates then completes, the others stay
// open. The mutations let a test drive the server from the connection
// itself: closeConnection, sendRaw (any text as one message, times over)
// and ping.
//
// Usage: node playback_ws_server.js CERT KEY   (NODE_PATH: the npm packages)
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const { GraphQLError, buildSchema } = require('graphql');
const { WebSocketServer } = require('ws');
const { useServer } = require('graphql-ws/use/ws');

const schema = buildSchema(`
  type Query { ok: Boolean }
  type PlaybackItem { id: ID! }
  type SessionChangeUpdate { sessionId: ID, token: String!, replyTo: String! }
  type PlaybackPlanUpdate { replyTo: String! }
  type PausedUpdate { paused: Boolean!, replyTo: String! }
  type VolumeUpdate { volume: Int!, replyTo: String! }
  type PlaybackPositionUpdate { positionMs: Float!, replyTo: String! }
  type TransitionUpdate { skip: Boolean!, to: PlaybackItem!, crossfade: Boolean!, replyTo: String! }
  type Subscription {
    sessionChangeUpdates: SessionChangeUpdate!
    playbackPlanUpdates: PlaybackPlanUpdate!
    pausedUpdates: PausedUpdate!
    volumeUpdates: VolumeUpdate!
    playbackPositionUpdates: PlaybackPositionUpdate!
    transitionUpdates: TransitionUpdate!
  }
  type Mutation {
    closeConnection(code: Int!, reason: String!): Boolean!
    sendRaw(text: String!, times: Int = 1): Boolean!
    ping: Boolean!
  }
`);

// Yields the given values, then stays open (or ends, with end) until the
// client completes the subscription.
function updates(field, values, end) {
  let index = 0;
  let release = null;
  const iterator = {
    next() {
      if (index < values.length)
        return Promise.resolve({ value: { [field]: values[index++] }, done: false });
      if (end)
        return Promise.resolve({ value: undefined, done: true });
      return new Promise((resolve) => { release = resolve; });
    },
    return() {
      if (release)
        release({ value: undefined, done: true });
      return Promise.resolve({ value: undefined, done: true });
    },
    [Symbol.asyncIterator]() { return iterator; },
  };
  return iterator;
}

const roots = {
  subscription: {
    sessionChangeUpdates: () => updates('sessionChangeUpdates', [{ sessionId: 's1', token: 'tok', replyTo: 'sc1' }]),
    playbackPlanUpdates: () => updates('playbackPlanUpdates', [{ replyTo: 'pp1' }]),
    pausedUpdates: () => updates('pausedUpdates', [{ paused: true, replyTo: 'p1' }]),
    volumeUpdates: () => updates('volumeUpdates', [{ volume: 10, replyTo: 'v1' }, { volume: 20, replyTo: 'v2' }], true),
    playbackPositionUpdates: () => updates('playbackPositionUpdates', [{ positionMs: 2500, replyTo: 'pos1' }]),
    transitionUpdates: () => updates('transitionUpdates', [{ skip: false, to: { id: 'item-1' }, crossfade: true, replyTo: 't1' }]),
  },
  mutation: {
    closeConnection: ({ code, reason }, context) => { context.socket.close(code, reason); return true; },
    sendRaw: ({ text, times }, context) => {
      for (let i = 0; i < times; ++i)
        context.socket.send(text);
      return true;
    },
    ping: (args, context) => { context.socket.send('{"type":"ping"}'); return true; },
  },
};

const options = {
  schema,
  roots,
  context: (ctx) => ({ socket: ctx.extra.socket }),
  onConnect: (ctx) => {
    const authorization = ctx.connectionParams && ctx.connectionParams.Authorization;
    if (authorization === 'Bearer never')
      return new Promise(() => {});
    return authorization === 'Bearer good-token';
  },
  onSubscribe: (ctx, id, payload) => {
    if (payload.query.includes('Refused'))
      return [new GraphQLError('first refusal', { extensions: { code: 'FIRST' } }),
              new GraphQLError('second refusal', { extensions: { code: 'SECOND' } })];
    return undefined;
  },
};

function serve(server) {
  const sockets = new WebSocketServer({ server, path: '/api/playback/ws' });
  sockets.on('connection', (socket) => {
    socket.on('message', (data) => console.log('RECV ' + String(data)));
    socket.on('ping', () => console.log('WSPING'));
    socket.on('close', (code, reason) => console.log('CLOSE ' + code + ' ' + String(reason)));
  });
  // No pings of the server's own: the tests send theirs.
  useServer(options, sockets, 0);
}

const secure = https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) });
const plain = http.createServer();
serve(secure);
serve(plain);
secure.listen(0, '127.0.0.1', () => {
  plain.listen(0, '127.0.0.1', () => {
    console.log('PORT ' + secure.address().port);
    console.log('PLAIN ' + plain.address().port);
  });
});
