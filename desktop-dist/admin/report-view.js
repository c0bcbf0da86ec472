// The test report shown in Settings, built as markup from the report document. Every
// text of the document passes through escaping: the document is data, not markup.
import { escapeHtml } from './markup.js';

const text = (value) => escapeHtml(value === 0 ? '0' : value == null ? '' : String(value));
const count = (value) => (Number.isFinite(value) ? String(value) : '0');

function localTime(value) {
  const date = value ? new Date(value) : null;
  return date && !Number.isNaN(date.getTime()) ? date.toLocaleString() : 'unknown';
}

function caseRow(testCase) {
  const state = ['passed', 'failed', 'skipped'].includes(testCase?.state) ? testCase.state : 'skipped';
  const duration = Number.isFinite(testCase?.duration_ms) ? `${Math.round(testCase.duration_ms)} ms` : '';
  const messages = (testCase?.messages ?? []).map((m) => `<pre class="report-message">${text(m)}</pre>`).join('');
  return `<li class="report-case is-${state}"><span class="report-state">${text(state)}</span> <span class="report-case-name">${text(testCase?.name)}</span> <span class="report-duration">${text(duration)}</span>${messages}</li>`;
}

function groupSection(group) {
  const failed = Number(group?.counts?.failed) > 0;
  const suites = (group?.suites ?? [])
    .map((suite) => `<div class="report-suite"><h4>${text(suite?.name)}</h4><ul>${(suite?.cases ?? []).map(caseRow).join('')}</ul></div>`)
    .join('');
  const notes = (group?.texts ?? []).map((t) => `<p class="report-note">${text(t)}</p>`).join('');
  const glossary = Object.entries(group?.glossary ?? {})
    .map(([term, meaning]) => `<dt>${text(term)}</dt><dd>${text(meaning)}</dd>`)
    .join('');
  const c = group?.counts ?? {};
  return `<details class="report-group"${failed ? ' open' : ''}><summary>${text(group?.title)} <span class="report-counts">${count(c.passed)} passed · ${count(c.failed)} failed · ${count(c.skipped)} skipped</span> <code>${text(group?.module)}</code></summary>${notes}${glossary ? `<dl class="report-glossary">${glossary}</dl>` : ''}${suites}</details>`;
}

// Markup of the whole view for a parsed report document.
export function renderReportHtml(doc) {
  const totals = doc?.totals ?? {};
  const pass = doc?.success === true && !(Number(totals.failed) > 0);
  const banner = `<div class="report-banner ${pass ? 'is-pass' : 'is-fail'}"><strong>${pass ? 'All tests passed' : 'Some tests failed'}</strong> ${count(totals.total)} total · ${count(totals.passed)} passed · ${count(totals.failed)} failed · ${count(totals.skipped)} skipped · ${count(totals.files)} files · v${text(doc?.version)} · ${text(localTime(doc?.generated_at))}</div>`;
  return banner + (doc?.groups ?? []).map(groupSection).join('');
}
