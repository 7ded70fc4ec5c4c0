// The page's own style and script, embedded in every page so that it needs nothing else. The
// script only rearranges what the page already shows: it moves columns, hides the rows that are
// the same in every column, opens the failure a cell names and copies a replay to the clipboard.
#pragma once

#include <string_view>

namespace hook_chain::report {

// The selectors depend on the ids and classes page.cpp writes; a v- class renamed in its table of
// looks has to be renamed here as well. A failure is hidden until the address names its id, so
// links from the grid work through :target even without the script, and the class "open" has the
// same effect. Text in pre keeps its line breaks but wraps, and a long block scrolls within its
// own height. The string goes unescaped into a style element, so it must not contain a closing
// style tag.
inline constexpr std::string_view page_style = R"css(
:root { --pass: #1a7f37; --fail: #cf222e; --xfail: #9a6700; --xpass: #8250df; --none: #6e7781; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1f2328; background: #fff; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
#summary { font-weight: 600; }
.controls { margin: .6em 0 1em; }
.legend span { margin-right: 1em; white-space: nowrap; }
table#grid { border-collapse: collapse; }
#grid th, #grid td { border: 1px solid #d0d7de; padding: .25em .5em; vertical-align: top; }
#grid thead th { background: #f6f8fa; text-align: left; max-width: 18em; }
#grid .label { font-weight: 700; overflow-wrap: anywhere; }
#grid .tool, #grid .run, .case-name { font-size: .85em; color: #57606a; overflow-wrap: anywhere; }
#grid .move button { font-size: .8em; padding: 0 .4em; }
#grid tr.group-head th { background: #eaeef2; text-align: left; font-size: 1.05em; }
#grid th.row { text-align: left; font-weight: 400; }
#grid th.row a { font-weight: 600; }
td.cell { text-align: left; white-space: nowrap; }
td.cell a { color: inherit; }
.v-passed { color: var(--pass); }
.v-failed, .v-error { color: var(--fail); font-weight: 700; background: #ffebe9; }
.v-xfail { color: var(--xfail); background: #fff8c5; }
.v-xpass { color: var(--xpass); font-weight: 700; background: #fbefff; }
.v-not-run { color: var(--none); }
tfoot td { font-size: .85em; }
#failures h2 { margin-top: 1.5em; }
.failure { display: none; border: 2px solid var(--fail); border-radius: 6px; padding: .5em 1em;
           margin: 1em 0; }
.failure:target, .failure.open { display: block; }
.failure h3 { margin: .2em 0; overflow-wrap: anywhere; }
pre { background: #f6f8fa; padding: .5em; overflow: auto; max-height: 30em; margin: .2em 0 .6em;
      white-space: pre-wrap; overflow-wrap: anywhere; }
.run-head { font-family: monospace; font-weight: 600; margin-top: .8em; }
.note { color: #57606a; font-size: .85em; }
)css";

// A column's index comes from its header's present place, not from data-column, so repeated moves
// stay correct. Rows without "c" cells, such as suite headings, are skipped, as is a move past
// either edge. With three columns, move(2, -1) puts the last cell before the middle one in every
// row. filter and open also run once at load, because a browser may restore the checkbox and the
// address may already name a failure. Copying takes the text content of the replay block, so the
// escapes are already undone; if the clipboard refuses, the text is selected instead.
inline constexpr std::string_view page_script = R"js(
"use strict";
(function () {
  const grid = document.getElementById("grid");
  // Moves column `index` (0 for the first implementation) one place left or right in every row.
  function move(index, step) {
    const target = index + step;
    for (const row of grid.rows) {
      const cells = row.querySelectorAll(":scope > .c");
      if (cells.length === 0 || target < 0 || target >= cells.length) {
        continue;
      }
      if (step < 0) {
        cells[target].before(cells[index]);
      } else {
        cells[target].after(cells[index]);
      }
    }
  }
  grid.addEventListener("click", function (event) {
    const button = event.target.closest("button[data-move]");
    if (!button) {
      return;
    }
    const header = button.closest("th");
    const headers = Array.from(header.parentElement.querySelectorAll(":scope > .c"));
    move(headers.indexOf(header), Number(button.dataset.move));
  });
  const differing = document.getElementById("only-differing");
  function filter() {
    for (const row of grid.querySelectorAll("tr.case")) {
      row.hidden = differing.checked && row.dataset.differs !== "yes";
    }
  }
  differing.addEventListener("change", filter);
  filter();
  // Opening a failure is the :target rule's; the class keeps it open for readers of the DOM.
  function open() {
    for (const shown of document.querySelectorAll(".failure.open")) {
      shown.classList.remove("open");
    }
    const id = decodeURIComponent(location.hash.slice(1));
    const failure = id ? document.getElementById(id) : null;
    if (failure && failure.classList.contains("failure")) {
      failure.classList.add("open");
    }
  }
  window.addEventListener("hashchange", open);
  open();
  document.addEventListener("click", function (event) {
    const button = event.target.closest("button[data-copy]");
    if (!button) {
      return;
    }
    const text = document.getElementById(button.dataset.copy).textContent;
    const done = () => { button.textContent = "copied"; };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, () => select(button.dataset.copy));
    } else {
      select(button.dataset.copy);
    }
  });
  // Where the clipboard is out of reach (a page opened from disk), the text is selected to copy.
  function select(id) {
    const range = document.createRange();
    range.selectNodeContents(document.getElementById(id));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
})();
)js";

} // namespace hook_chain::report
