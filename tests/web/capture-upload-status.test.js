// What a capture's upload summary says at each stage, on the device and in the console.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import { summarizeCaptureUpload } from '../../desktop-dist/shared/capture-upload-status.js';

fileLimit(import.meta);

describe('capture upload summary', suiteLimit, () => {
  const rows = [
    {
      name: 'nothing at all',
      input: {},
      want: { phase: 'empty', headline: 'No GPS fixes recorded for this capture yet.', serverComplete: true, inferReady: false, localSynced: 0, target: 0 },
    },
    {
      name: 'part of the queue still on the device',
      input: { logged: 120, sessionPending: 20, serverUploaded: 100, expected: 120 },
      want: { phase: 'uploading', localSynced: 100, target: 120, serverComplete: false, inferReady: false, headline: 'Uploading capture… 100/120 off this device · 100/120 on server' },
    },
    {
      name: 'device done, server behind the expected count',
      input: { logged: 120, serverUploaded: 90, expected: 130 },
      want: { phase: 'waiting_server', target: 130, localSynced: 120, headline: 'This device finished uploading (120/130 local). Waiting for server (90/130)…' },
    },
    {
      name: 'a single fix is complete but not enough to infer',
      input: { logged: 1, serverUploaded: 1, expected: 1 },
      want: { phase: 'complete', headline: '1 GPS fix uploaded — ready to infer order in admin.', serverComplete: true, inferReady: false },
    },
    {
      name: 'complete with many fixes',
      input: { logged: 120, serverUploaded: 120, expected: 120 },
      want: { phase: 'complete', headline: '120 GPS fixes uploaded — ready to infer order in admin.', inferReady: true },
    },
    {
      name: 'the console knows only the server side',
      input: { serverUploaded: 40, expected: 40 },
      want: { phase: 'complete', target: 40, localSynced: 0, inferReady: true },
    },
    {
      name: 'every fix sent, only the run row queued: nothing is left off the device',
      input: { logged: 120, sessionPending: 1, fixPending: 0, serverUploaded: 120, expected: 120 },
      want: { phase: 'uploading', localSynced: 120, serverComplete: false, inferReady: false, headline: 'Uploading capture… 120/120 off this device · 120/120 on server' },
    },
    {
      name: 'queued fixes counted apart from the run row',
      input: { logged: 120, sessionPending: 21, fixPending: 20, serverUploaded: 100, expected: 120 },
      want: { phase: 'uploading', localSynced: 100, sessionPending: 21, fixPending: 20 },
    },
    {
      name: 'an absent fix count falls back to the session queue',
      input: { logged: 50, sessionPending: 5, fixPending: null },
      want: { localSynced: 45, fixPending: 5 },
    },
    {
      name: 'more pending than logged never reads below zero',
      input: { logged: 3, sessionPending: 9 },
      want: { localSynced: 0, phase: 'uploading' },
    },
    {
      name: 'server ahead of the device log still waits for the queue',
      input: { logged: 10, sessionPending: 2, serverUploaded: 12, expected: 12 },
      want: { phase: 'uploading', target: 12, serverComplete: false },
    },
    {
      name: 'negative and unreadable counts read as 0',
      input: { logged: -4, sessionPending: 'x', orphanPending: 7, serverUploaded: Number.NaN },
      want: { phase: 'empty', logged: 0, sessionPending: 0, orphanPending: 7 },
    },
  ];
  for (const row of rows) {
    test(row.name, testLimit, () => {
      const got = summarizeCaptureUpload(row.input);
      for (const [key, value] of Object.entries(row.want)) assert.deepEqual(got[key], value, key);
    });
  }
});
