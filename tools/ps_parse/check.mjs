#!/usr/bin/env node
// Syntax check and protocol extraction for PowerShell scripts, using the
// tree-sitter PowerShell grammar (no PowerShell needed on the build machine).
//
//   node check.mjs <file.ps1>
//     Parses the file. Exit 0 when the tree is clean; exit 1 after printing
//     one line per ERROR or MISSING node:
//       <file>:<line>:<column>: ERROR near "<snippet>"
//       <file>:<line>:<column>: MISSING "<token>" near "<snippet>"
//     (line and column are 1-based; columns count UTF-16 code units).
//     Exit 2 on a usage error or an unreadable file.
//
//   node check.mjs --protocol <file.ps1>
//     Prints, as JSON on standard output, the line protocol the script
//     really uses, read from its syntax tree:
//       {
//         "lines":     ["PREP stage=engine engine=<value>", ...],
//         "stages":    ["engine", ...],
//         "fields":    {"engine": ["engine"], ...},
//         "errors":    ["no-engine", ...],
//         "exitCodes": [0, 2, ...]
//       }
//     lines:     distinct shapes of every string literal that starts with
//                "PREP ", in source order; interpolated parts ($var, $(...))
//                are written as <value>.
//     stages:    distinct names after "PREP stage=", in source order.
//     fields:    for each stage, the keys of its key=value fields, in order.
//     errors:    distinct codes after "PREP error=", in source order.
//     exitCodes: distinct codes of `exit N` statements and of
//                [Environment]::Exit(N) calls, ascending. An argument that is
//                not an integer literal is listed as its source text (a
//                string), so that it cannot pass unnoticed.
//     A file with syntax errors is refused here as well (errors listed on
//     standard error, exit 1): a broken tree would give a wrong protocol.
//
// Comments never count: only string literals and statements of the tree do.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { Parser, Language } from 'web-tree-sitter';

const require = createRequire(import.meta.url);

function usage() {
  process.stderr.write('usage: node check.mjs [--protocol] <file.ps1>\n');
  process.exit(2);
}

async function makeParser() {
  await Parser.init();
  const wasm = require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm');
  const language = await Language.load(wasm);
  const parser = new Parser();
  parser.setLanguage(language);
  return parser;
}

// Visits every node, anonymous tokens included (MISSING nodes are usually
// anonymous), without recursion so that deep trees cannot overflow the stack.
function forEachNode(tree, visit) {
  const cursor = tree.walk();
  for (;;) {
    visit(cursor.currentNode);
    if (cursor.gotoFirstChild()) continue;
    for (;;) {
      if (cursor.gotoNextSibling()) break;
      if (!cursor.gotoParent()) {
        cursor.delete();
        return;
      }
    }
  }
}

function lineIndex(source) {
  const starts = [0];
  for (let i = 0; i < source.length; i++) {
    if (source.charCodeAt(i) === 10) starts.push(i + 1);
  }
  return starts;
}

function positionOf(starts, index) {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= index) lo = mid;
    else hi = mid - 1;
  }
  return { line: lo + 1, column: index - starts[lo] + 1 };
}

function snippetAt(source, starts, node) {
  let text = node.text;
  if (text.trim() === '') {
    // Zero-width node: show the source line it sits on.
    const { line } = positionOf(starts, node.startIndex);
    const end = line < starts.length ? starts[line] : source.length;
    text = source.slice(starts[line - 1], end);
  }
  text = text.split(/\r?\n/).map((s) => s.trim()).filter((s) => s !== '')[0] ?? '';
  return text.length > 60 ? text.slice(0, 57) + '...' : text;
}

function syntaxProblems(tree, source) {
  const starts = lineIndex(source);
  const problems = [];
  forEachNode(tree, (node) => {
    if (!node.isError && !node.isMissing) return;
    const { line, column } = positionOf(starts, node.startIndex);
    const what = node.isMissing ? `MISSING ${JSON.stringify(node.type)}` : 'ERROR';
    problems.push(`${line}:${column}: ${what} near ${JSON.stringify(snippetAt(source, starts, node))}`);
  });
  return problems;
}

const BACKTICK_ESCAPES = { '0': '\0', a: '\x07', b: '\b', e: '\x1b', f: '\f', n: '\n', r: '\r', t: '\t', v: '\v' };

function decodeBackticks(text) {
  return text.replace(/`(.)/gs, (_, c) => BACKTICK_ESCAPES[c] ?? c);
}

// The value a string literal stands for, with interpolations as <value>.
function stringValue(literal) {
  const inner = literal.namedChildren[0];
  if (!inner) return null;
  const raw = inner.text;
  switch (inner.type) {
    case 'verbatim_string_characters':
      return raw.slice(1, -1).replace(/''/g, "'");
    case 'verbatim_here_string_characters':
      return raw.replace(/^@'[^\n]*\n/, '').replace(/\r?\n'@$/, '');
    case 'expandable_string_literal':
    case 'expandable_here_string_literal': {
      let out = '';
      let pos = inner.startIndex;
      for (const child of inner.children) {
        out += decodeBackticks(literalSource(inner, pos, child.startIndex));
        out += child.isNamed ? '<value>' : child.text.slice(1);
        pos = child.endIndex;
      }
      out += decodeBackticks(literalSource(inner, pos, inner.endIndex));
      if (inner.type === 'expandable_string_literal') return out.slice(1, -1);
      return out.replace(/^@"[^\n]*\n/, '').replace(/\r?\n"@$/, '');
    }
    default:
      return null;
  }
}

function literalSource(node, from, to) {
  return node.text.slice(from - node.startIndex, to - node.startIndex);
}

function pushOnce(list, value) {
  if (!list.includes(value)) list.push(value);
}

function exitArgument(node) {
  // `exit N`: the statement's first token is the keyword.
  if (node.type === 'flow_control_statement') {
    const keyword = node.child(0);
    if (!keyword || keyword.text.toLowerCase() !== 'exit') return undefined;
    const value = node.namedChildren[0];
    return value ? value.text.trim() : '';
  }
  // [Environment]::Exit(N) / [System.Environment]::Exit(N)
  if (node.type === 'invokation_expression') {
    const type = node.namedChildren.find((c) => c.type === 'type_literal');
    const member = node.namedChildren.find((c) => c.type === 'member_name');
    const args = node.namedChildren.find((c) => c.type === 'argument_list');
    if (!type || !member || !args) return undefined;
    const typeName = type.text.replace(/[\[\]\s]/g, '').toLowerCase();
    if (typeName !== 'environment' && typeName !== 'system.environment') return undefined;
    if (member.text.toLowerCase() !== 'exit') return undefined;
    return args.text.replace(/^\(|\)$/g, '').trim();
  }
  return undefined;
}

function protocolOf(tree) {
  const result = { lines: [], stages: [], fields: {}, errors: [], exitCodes: [] };
  const codes = [];
  forEachNode(tree, (node) => {
    if (node.type === 'string_literal') {
      const value = stringValue(node);
      if (value === null || !value.startsWith('PREP ')) return;
      pushOnce(result.lines, value);
      const [head, ...rest] = value.slice(5).split(' ');
      if (head.startsWith('stage=')) {
        const stage = head.slice(6);
        pushOnce(result.stages, stage);
        const keys = rest.map((field) => field.split('=')[0]);
        const known = result.fields[stage];
        if (!known || known.length < keys.length) result.fields[stage] = keys;
      } else if (head.startsWith('error=')) {
        pushOnce(result.errors, head.slice(6));
      }
      return;
    }
    const arg = exitArgument(node);
    if (arg === undefined) return;
    const code = /^[0-9]+$/.test(arg) ? Number(arg) : `exit ${arg}`.trim();
    if (!codes.includes(code)) codes.push(code);
  });
  const numbers = codes.filter((c) => typeof c === 'number').sort((a, b) => a - b);
  const others = codes.filter((c) => typeof c !== 'number');
  result.exitCodes = [...numbers, ...others];
  return result;
}

async function main() {
  const args = process.argv.slice(2);
  let protocol = false;
  if (args[0] === '--protocol') {
    protocol = true;
    args.shift();
  }
  if (args.length !== 1) usage();
  const file = args[0];

  let source;
  try {
    source = readFileSync(file, 'utf8');
  } catch (e) {
    process.stderr.write(`${file}: cannot read: ${e.message}\n`);
    process.exit(2);
  }
  // A byte-order mark is how the script is stored, not a syntax error.
  if (source.charCodeAt(0) === 0xfeff) source = source.slice(1);

  const parser = await makeParser();
  const tree = parser.parse(source);
  const problems = syntaxProblems(tree, source);
  if (problems.length > 0 || tree.rootNode.hasError) {
    const out = protocol ? process.stderr : process.stdout;
    for (const p of problems) out.write(`${file}:${p}\n`);
    if (problems.length === 0) out.write(`${file}: tree reports an error\n`);
    process.exitCode = 1;
    return;
  }
  if (protocol) {
    process.stdout.write(JSON.stringify(protocolOf(tree), null, 2) + '\n');
  }
  process.exitCode = 0;
}

await main();
