# -*- coding: utf-8 -*-
# Layout program for LibreOffice: the engine used where Windows PowerShell cannot be
# had. It speaks the same line protocol, writes the same result files and ends with
# the same exit codes as the PowerShell layout script.
#
# One file, two roles:
# - Run by the client as a program (LibreOffice's Python, with uno):
#       office_layout.py -DocPath <document> -OutDir <folder> [-Office <pipe name>] [-Isolated no]
#   It connects to the soffice process the client keeps (accepting on that pipe),
#   asks it to run prepare_pagemap below once for the document, and relays the
#   protocol lines that the work inside soffice writes into a progress file.
# - Loaded by LibreOffice's script provider from the kept profile's user scripts:
#   prepare_pagemap runs inside soffice, where each layout query is a plain call;
#   made one by one over the UNO bridge, the same queries cost 16-60 times as much.
#
# Paragraphs and sections are those of the .docx's own word/document.xml: LibreOffice
# drops the empty paragraph that holds a section break and splits a paragraph at a
# page break inside it, so its paragraphs are mapped onto the XML's by their text.

import json
import os
import sys
import threading
import time
import zipfile
import xml.etree.ElementTree as ET

ENGINE = "libreoffice"
# The script's own watchdog: shorter than the client's 15-minute kill.
WATCHDOG_SECONDS = 14 * 60
# How long the client's soffice may take to accept the connection (a first start
# on a new profile restarts itself once).
CONNECT_SECONDS = 60
PROGRESS_EVERY = 400
# A long document still reports at least this often.
PROGRESS_SECONDS = 1.5
SCRIPT_URI = "vnd.sun.star.script:office_layout.py$prepare_pagemap?language=Python&location=user"

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


# ---------------------------------------------------------------------------
# The document's own paragraphs and sections, from word/document.xml.

def _paragraph_text(p):
    parts = []
    stack = [p]
    while stack:
        node = stack.pop()
        tag = node.tag
        if tag == W + "txbxContent":
            continue  # text boxes are stories of their own
        # Deleted text of a tracked change is there, struck through, in both.
        if (tag == W + "t" or tag == W + "delText") and node.text:
            parts.append(node.text)
        stack.extend(reversed(list(node)))
    return "".join(parts)


def docx_paragraphs(docx_path):
    """[(text, ends_section)] in document order, table cells and nested tables
    included, text boxes left out."""
    with zipfile.ZipFile(docx_path) as archive:
        root = ET.fromstring(archive.read("word/document.xml"))
    body = root.find(W + "body")
    paragraphs = []
    if body is None:
        return paragraphs
    stack = list(reversed(list(body)))
    while stack:
        node = stack.pop()
        tag = node.tag
        if tag == W + "p":
            ppr = node.find(W + "pPr")
            ends = ppr is not None and ppr.find(W + "sectPr") is not None
            paragraphs.append((_paragraph_text(node), ends))
        elif tag in (W + "txbxContent", W + "sectPr"):
            continue
        else:
            stack.extend(reversed(list(node)))
    return paragraphs


# Characters a paragraph's key leaves out besides white space: control characters,
# zero-width space, byte order mark, soft hyphen.
_KEY_DROPPED = dict.fromkeys(list(range(0x20)) + [0x200B, 0xFEFF, 0xAD])


def text_key(text):
    """What two paragraph texts are compared by: field results, spaces and
    control characters differ between the two models. (In C, character by
    character in Python it was a good part of a long document's job.)"""
    return "".join(text.translate(_KEY_DROPPED).split())


# How far ahead a stretch between fixed places is searched for a text.
RESYNC_LIMIT = 2000


def map_paragraphs(xml_keys, lo_keys):
    """For each XML paragraph the (first, last) LibreOffice paragraph that holds
    its text, or None when it has no counterpart there. Paired by content first:
    texts that occur once on each side, in an order both agree on, fix the places
    (paragraphs that one side has and the other has not, however many, cannot
    shift them); between two such places, by content and position."""
    if xml_keys == lo_keys:
        return [(k, k) for k in range(len(xml_keys))]
    result = [None] * len(xml_keys)
    i = j = 0
    for ai, aj in _anchors(xml_keys, lo_keys) + [(len(xml_keys), len(lo_keys))]:
        _pair_between(xml_keys, lo_keys, i, ai, j, aj, result)
        if ai < len(xml_keys):
            result[ai] = (aj, aj)
        i, j = ai + 1, aj + 1
    return result


def _alike(x, y, prefix=200):
    """Whether two texts are one paragraph's, written otherwise in one place or two."""
    import difflib
    return difflib.SequenceMatcher(None, x[:prefix], y[:prefix], autojunk=False).ratio() >= 0.6


def _anchors(xml_keys, lo_keys):
    """(XML index, LibreOffice index) of the non-empty texts found exactly once on
    each side, the longest run of them in the same order on both."""
    def once(keys):
        seen = {}
        for index, k in enumerate(keys):
            if k:
                seen[k] = -1 if k in seen else index
        return seen
    lo_once = once(lo_keys)
    pairs = [(i, lo_once[k]) for k, i in once(xml_keys).items() if i >= 0 and lo_once.get(k, -1) >= 0]
    pairs.sort()
    # Longest increasing run of LibreOffice indices (patience sorting).
    import bisect
    tails, tail_at, back = [], [], [None] * len(pairs)
    for n, (_, j) in enumerate(pairs):
        at = bisect.bisect_left(tails, j)
        if at == len(tails):
            tails.append(j)
            tail_at.append(n)
        else:
            tails[at] = j
            tail_at[at] = n
        back[n] = tail_at[at - 1] if at else None
    run = []
    n = tail_at[-1] if tail_at else None
    while n is not None:
        run.append(pairs[n])
        n = back[n]
    return run[::-1]


def _pair_between(xml_keys, lo_keys, i, i_end, j, j_end, result):
    """Pairs XML paragraphs i..i_end-1 with LibreOffice's j..j_end-1, both runs
    lying between the same two fixed places."""
    while i < i_end and j < j_end:
        x, y = xml_keys[i], lo_keys[j]
        if x == y:
            result[i] = (j, j)
            i += 1
            j += 1
            continue
        if x and y and x.startswith(y):
            # Split at a page break inside the paragraph: collect the parts.
            acc, k = y, j
            while acc != x and k + 1 < j_end and x.startswith(acc + lo_keys[k + 1]):
                k += 1
                acc += lo_keys[k]
            result[i] = (j, k)
            i += 1
            j = k + 1
            continue
        if not x:
            i += 1  # an empty paragraph LibreOffice has not got (a section break's)
            continue
        if not y:
            j += 1  # an empty paragraph of LibreOffice's own
            continue
        # The nearest exact match ahead on either side, within the stretch (and
        # within RESYNC_LIMIT, which only a stretch of repeated texts reaches).
        ahead_lo = next((d for d in range(1, min(j_end - j, RESYNC_LIMIT)) if lo_keys[j + d] == x), None)
        ahead_xml = next((d for d in range(1, min(i_end - i, RESYNC_LIMIT)) if xml_keys[i + d] == y), None)
        if ahead_lo is not None and (ahead_xml is None or ahead_lo <= ahead_xml):
            j += ahead_lo  # LibreOffice's paragraphs in between are its own
        elif ahead_xml is not None:
            i += ahead_xml  # the document's in between have no counterpart
        elif i_end - i == j_end - j or _alike(x, y):
            # Same place, text differs (a field's result, a character the two
            # models write otherwise): as many on both sides, or nearly the same text.
            result[i] = (j, j)
            i += 1
            j += 1
        elif i_end - i > j_end - j:
            i += 1  # more of the document's than of LibreOffice's: this one has none
        else:
            j += 1


# ---------------------------------------------------------------------------
# Inside soffice.

class _Progress:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None
        # The heartbeat writes from a thread of its own.
        self._lock = threading.Lock()

    def line(self, text):
        if self._file:
            with self._lock:
                self._file.write(text + "\n")
                self._file.flush()

    def close(self):
        if self._file:
            self._file.close()


def _props(**values):
    import uno
    from com.sun.star.beans import PropertyValue
    out = []
    for name, value in values.items():
        p = PropertyValue()
        p.Name = name
        p.Value = value
        out.append(p)
    return tuple(out)


def _is_word_processing(doc):
    if doc is None or not doc.supportsService("com.sun.star.text.TextDocument"):
        return False
    filter_name = ""
    for arg in doc.getArgs():
        if arg.Name == "FilterName":
            filter_name = arg.Value
    # A text file, or random bytes named .docx, loads with a text filter.
    return bool(filter_name) and not filter_name.startswith("Text") and "HTML" not in filter_name


def _lo_paragraphs(text, out, tick):
    """LibreOffice's paragraphs in document order, each with the text it is in."""
    enum = text.createEnumeration()
    while enum.hasMoreElements():
        part = enum.nextElement()
        if part.supportsService("com.sun.star.text.Paragraph"):
            out.append((part, text))
            if len(out) % PROGRESS_EVERY == 0:
                tick()
        elif part.supportsService("com.sun.star.text.TextTable"):
            for name in part.getCellNames():
                _lo_paragraphs(part.getCellByName(name).getText(), out, tick)


def _settle_as_printed(doc, context):
    """Brings the layout into the state in which a printout of the document is
    drawn. Printing and PDF export first adjust the view to print settings,
    update every field (a cross-reference's stored "Error! Reference source not
    found." becomes the text it refers to, page fields their numbers) and lay out
    the whole document; a map read before that is pages away from the printout,
    and one read after another order of the same steps still differs by a line
    here and there. Asking for the number of pages to render takes exactly those
    steps; nothing is drawn. Returns the number of pages a printout has, the
    pages inserted empty for a section's odd or even start counted (paper printing
    keeps them, and Word counts them), or None when it cannot be had."""
    try:
        toolkit = context.ServiceManager.createInstanceWithContext("com.sun.star.awt.Toolkit", context)
        return doc.getRendererCount(doc, _props(RenderDevice=toolkit.createScreenCompatibleDevice(1, 1),
                                                IsSkipEmptyPages=False))
    except Exception as e:
        sys.stderr.write("print layout not prepared: %r\n" % (e,))
    # The nearest state without the printing road: fields updated, then laid out.
    try:
        doc.getTextFields().refresh()
    except Exception as e:
        sys.stderr.write("fields not updated: %r\n" % (e,))
    doc.refresh()
    return None


def _walk_lines(cursor, text, paragraph, limit, per_line_page):
    """Moves the view cursor, which is at a paragraph's start, line by line to the
    paragraph's end. Returns the pages of its lines (per_line_page) or how many
    lines there are."""
    pages = []
    count = 0
    for _ in range(limit):
        if per_line_page:
            pages.append(cursor.getPage())
        count += 1
        cursor.gotoEndOfLine(False)
        if text.compareRegionEnds(cursor, paragraph) <= 0:
            return pages if per_line_page else count
        if not cursor.goRight(1, False):
            return pages if per_line_page else count
    return pages if per_line_page else count


def _measure(cursor, paragraph, text, length, lines):
    """(first page, last page) of one LibreOffice paragraph, its rendered lines added
    to the pages they are on; (0, 0) when the layout cannot tell. One walk over the
    lines without page queries serves a paragraph on one page; only one that crosses
    a page is walked again, asking the page of every line."""
    try:
        start = paragraph.getStart()
        cursor.gotoRange(start, False)
        first = cursor.getPage()
        count = _walk_lines(cursor, text, paragraph, length + 2, False)
        last = cursor.getPage()
    except Exception:
        return 0, 0
    if not first or not last:
        return first, max(first, last)
    if first == last:
        if 1 <= first <= len(lines):
            lines[first - 1] += count
        return first, last
    try:
        # The place after a paragraph's last character can belong to the page
        # after the one its text is printed on.
        if length and cursor.goLeft(1, False):
            last = cursor.getPage() or last
    except Exception:
        pass
    if first >= last:
        if 1 <= first <= len(lines):
            lines[first - 1] += count
        return first, first
    try:
        cursor.gotoRange(start, False)
        for at in _walk_lines(cursor, text, paragraph, length + 2, True):
            if 1 <= at <= len(lines):
                lines[at - 1] += 1
    except Exception:
        pass
    return first, max(first, last)


class _Ticker:
    """Progress lines: after every PROGRESS_EVERY-th paragraph, and in between
    whenever PROGRESS_SECONDS have passed without one."""

    def __init__(self, report, total, clock=time.monotonic):
        self._report = report
        self._total = total
        self._clock = clock
        self._last = clock()

    def tick(self, done):
        if done and done % PROGRESS_EVERY == 0:
            self._write(done)
        else:
            self.wait(done)

    def wait(self, done):
        if self._clock() - self._last >= PROGRESS_SECONDS:
            self._write(done)

    def _write(self, done):
        self._report.line(f"PREP stage=progress done={done} total={self._total}")
        self._last = self._clock()


class _Heartbeat:
    """A sign of life while the office works on steps that report nothing
    themselves (loading; converting; laying the document out, which goes on after
    loading has returned, and counting its pages): a busy line when a step
    begins, and one every PROGRESS_SECONDS until the next step or the end.
    Written from a thread of its own, as each step is one long call."""

    def __init__(self, report, every=PROGRESS_SECONDS, clock=time.monotonic):
        self._report = report
        self._every = every
        self._clock = clock
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        self._step = None
        self._began = 0.0

    def step(self, name):
        with self._lock:
            self._step = name
            self._began = self._clock()
            self._write()
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None

    def _run(self):
        while not self._stop.wait(self._every):
            with self._lock:
                self._write()

    def _write(self):
        seconds = int(self._clock() - self._began)
        self._report.line(f"PREP stage=busy step={self._step} seconds={seconds}")


def _write_json(path, text):
    # Whole or not at all for the client, which reads it once this program has
    # ended. Not forced to the disk: a job does not outlive a crash of the machine.
    temp = path + ".part"
    with open(temp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(temp, path)


def _pairs(pairs):
    return "[" + ",".join("[%d,%d]" % (a, b) for a, b in pairs) + "]"


def fill_missing(pages):
    """Paragraphs LibreOffice has not got (None) sit where the paragraph before
    them ends; leading ones where the first known paragraph starts."""
    out = list(pages)
    previous = None
    for index, span in enumerate(out):
        if span is None:
            if previous is None:
                following = next((p for p in out[index:] if p is not None), (1, 1))
                out[index] = (following[0], following[0])
            else:
                out[index] = (previous[1], previous[1])
        previous = out[index]
    return out


def section_spans(ends, pages, total_pages):
    """[start page, end page] of every section, from which paragraphs end one
    (ends) and the paragraphs' pages."""
    total = len(pages)
    sections = []
    first = 0
    for index, closes in enumerate(ends):
        if closes:
            sections.append((pages[first][0], pages[index][1]) if first <= index else (pages[index][1],) * 2)
            first = index + 1
    if first < total:
        sections.append((pages[first][0], pages[total - 1][1]))
    elif total == 0 or not sections:
        sections.append((1, total_pages))
    else:
        sections.append((sections[-1][1], sections[-1][1]))
    return sections


def _layout(doc, context, docx_path, report, busy):
    xml = docx_paragraphs(docx_path)
    total = len(xml)
    printed = _settle_as_printed(doc, context)
    controller = doc.getCurrentController()
    doc.lockControllers()
    cursor = controller.getViewCursor()
    cursor.jumpToLastPage()
    # The last page the body reaches; the endnotes' pages follow it.
    body_pages = max(1, cursor.getPage())
    total_pages = max(body_pages, printed or 0)
    busy.stop()
    report.line(f"PREP stage=layout pages={total_pages}")
    ticker = _Ticker(report, total)

    lo = []
    _lo_paragraphs(doc.getText(), lo, lambda: ticker.wait(0))
    texts = []
    for paragraph, _ in lo:
        texts.append(paragraph.getString())
        if len(texts) % PROGRESS_EVERY == 0:
            ticker.wait(0)
    mapping = map_paragraphs([text_key(t) for t, _ in xml], [text_key(t) for t in texts])

    # One pass in document order: each LibreOffice paragraph is measured once,
    # its pages and its lines together.
    lines = [0] * total_pages
    lo_pages = [None] * len(lo)
    measured = 0

    def measure_up_to(k, done):
        nonlocal measured
        while measured <= k:
            paragraph, text = lo[measured]
            lo_pages[measured] = _measure(cursor, paragraph, text, len(texts[measured]), lines)
            measured += 1
            ticker.wait(done)

    pages = [None] * total
    for index, span in enumerate(mapping):
        if span is not None:
            measure_up_to(span[1], index)
            first = lo_pages[span[0]][0]
            last = lo_pages[span[1]][1]
            if first and last:
                pages[index] = (first, max(first, last))
        ticker.tick(index + 1)
    measure_up_to(len(lo) - 1, total)
    _pair_in_frames(doc, cursor, [text_key(t) for t, _ in xml], pages, lines, ticker)
    report.line(f"PREP stage=lines total={total_pages}")
    # Marked in the map: their pages are only those of the paragraph before them.
    unpaired = [index for index, span in enumerate(pages) if span is None]

    pages = fill_missing(pages)
    sections = section_spans([ends for _, ends in xml], pages, total_pages)
    return total_pages, pages, sections, lines, page_kinds(cursor, lines, body_pages), unpaired


# What a page of the map holds, in its "pageKinds": body text; nothing, inserted
# so that a section starts on an odd or an even page; the endnotes, on pages of
# their own after the body; no line of body text of its own (a picture, a frame, a
# page of a table's row that goes on).
PAGE_TEXT = "text"
PAGE_BLANK = "blank"
PAGE_ENDNOTES = "endnotes"
PAGE_NO_TEXT = "no-text"


def page_kinds(cursor, lines, body_pages):
    """The kind of every page, from its body lines and, for one without, where the
    view cursor goes when asked for it: an inserted empty page has no place of its
    own, and the cursor stays on the page before."""
    kinds = []
    for number, count in enumerate(lines, 1):
        if count:
            kinds.append(PAGE_TEXT)
        elif number > body_pages:
            kinds.append(PAGE_ENDNOTES)
        else:
            try:
                landed = cursor.jumpToPage(number) and cursor.getPage()
            except Exception:
                landed = number
            kinds.append(PAGE_BLANK if landed != number else PAGE_NO_TEXT)
    return kinds


def _pair_in_frames(doc, cursor, xml_keys, pages, lines, ticker):
    """Pairs the document's paragraphs that the body has not got with those of
    LibreOffice's text frames (a paragraph with w:framePr becomes one), by their
    text and in order, and measures them there."""
    missing = [index for index, span in enumerate(pages) if span is None and xml_keys[index]]
    if not missing:
        return
    framed = []
    try:
        frames = doc.getTextFrames()
        for name in frames.getElementNames():
            _lo_paragraphs(frames.getByName(name).getText(), framed, lambda: ticker.wait(0))
    except Exception as e:
        sys.stderr.write("frames not read: %r\n" % (e,))
        return
    waiting = {}
    for at, (paragraph, _) in enumerate(framed):
        waiting.setdefault(text_key(paragraph.getString()), []).append(at)
    for index in missing:
        found = waiting.get(xml_keys[index])
        if not found:
            continue
        paragraph, text = framed[found.pop(0)]
        first, last = _measure(cursor, paragraph, text, len(paragraph.getString()), lines)
        if first and last:
            pages[index] = (first, max(first, last))


def _close(doc):
    try:
        doc.close(True)
    except Exception:
        try:
            doc.dispose()
        except Exception:
            pass


def _load_for_layout(desktop, context, url, arguments):
    """The document, loaded without a view when it is a word-processing one (the
    view comes with `give_view`), else as the office loads anything."""
    model = _load_model(context, url, arguments)
    if model is None:
        # Not a word-processing document: the office's own road says what it is.
        return desktop.loadComponentFromURL(url, "_blank", 0, arguments)
    return model


def give_view(desktop, doc):
    """Opens a document loaded without a view in a hidden frame, its comments taken
    out first. A view builds a margin window for every comment from Writer's
    dialog descriptions, which the office without a user interface
    (libreoffice-writer-nogui) does not ship: the failed lookup aborts the office.
    Comments are never printed, so the pages do not change; a converted .docx,
    stored before this, keeps them."""
    if doc.getCurrentController() is not None:
        return
    remove_comments(doc)
    desktop.loadComponentFromURL("private:object", "_blank", 0, _props(Model=doc, Hidden=True))


def _load_model(context, url, arguments):
    """The word-processing model of the document at url, loaded without a frame; None
    when the office takes it for something else (a spreadsheet, say)."""
    detection = context.ServiceManager.createInstanceWithContext("com.sun.star.document.TypeDetection", context)
    kind, descriptor = detection.queryTypeByDescriptor(_props(URL=url), True)
    filter_name = next((p.Value for p in descriptor if p.Name == "FilterName"), "")
    if not filter_name and kind:
        filter_name = next((p.Value for p in detection.getByName(kind) if p.Name == "PreferredFilter"), "")
    if not filter_name:
        return None
    filters = context.ServiceManager.createInstanceWithContext("com.sun.star.document.FilterFactory", context)
    if not filters.hasByName(filter_name):
        return None
    service = next((p.Value for p in filters.getByName(filter_name) if p.Name == "DocumentService"), "")
    if service != "com.sun.star.text.TextDocument":
        return None
    model = context.ServiceManager.createInstanceWithContext(service, context)
    model.load(tuple(a for a in arguments if a.Name != "Hidden") + _props(URL=url, FilterName=filter_name))
    return model


def remove_comments(doc):
    """Removes the comments (annotation fields) from a loaded document; how many."""
    fields = doc.getTextFields().createEnumeration()
    found = []
    while fields.hasMoreElements():
        field = fields.nextElement()
        if field.supportsService("com.sun.star.text.textfield.Annotation"):
            found.append(field)
    for field in found:
        field.getAnchor().getText().removeTextContent(field)
    return len(found)


def prepare_pagemap(doc_path, out_dir, progress_path, open_path=None, converted=False):
    """Runs inside soffice. Returns "ok <pages> <paragraphs>", or an error code.
    open_path: the copy LibreOffice opens in place of the document; converted: the
    document is the .docx a one-shot office converted from another format."""
    import uno
    report = _Progress(progress_path)
    busy = _Heartbeat(report)
    try:
        desktop = XSCRIPTCONTEXT.getDesktop()  # noqa: F821 (given by the script provider)
        leftovers = []
        components = desktop.getComponents().createEnumeration()
        while components.hasMoreElements():
            leftovers.append(components.nextElement())
        if leftovers:
            report.line(f"PREP stage=cleanup docs={len(leftovers)}")
            for component in reversed(leftovers):
                _close(component)

        # Set in here, where each setting is a plain call rather than a round trip.
        block_outside_content(XSCRIPTCONTEXT.getComponentContext())  # noqa: F821
        busy.step("open")
        try:
            doc = _load_for_layout(desktop, XSCRIPTCONTEXT.getComponentContext(),  # noqa: F821
                                   uno.systemPathToFileUrl(open_path or doc_path),
                                   _props(Hidden=True, ReadOnly=True, MacroExecutionMode=0, UpdateDocMode=0))
        except Exception:
            return "open-failed"
        # The office lays a loaded document out before it answers the next call.
        busy.step("count")
        if not _is_word_processing(doc):
            if doc is not None:
                _close(doc)
            return "open-failed"

        try:
            docx_path = doc_path
            source_format = "doc" if converted else "docx"
            if not doc_path.lower().endswith(".docx") or not is_wordml_package(doc_path):
                report.line("PREP stage=convert")
                docx_path = os.path.join(out_dir, "converted.docx")
                busy.step("convert")
                doc.storeToURL(uno.systemPathToFileUrl(docx_path),
                               _props(FilterName="MS Word 2007 XML", Overwrite=True))
                busy.step("count")
                source_format = "doc"
            give_view(desktop, doc)
            total_pages, pages, sections, lines, kinds, unpaired = _layout(doc, XSCRIPTCONTEXT.getComponentContext(),  # noqa: F821
                                                          docx_path, report, busy)
        except Exception as e:
            sys.stderr.write("layout failed: %r\n" % (e,))
            _close(doc)
            return "prep-failed"
        _close(doc)

        pagemap_path = os.path.join(out_dir, "pagemap.json")
        _write_json(pagemap_path, '{"totalPages": %d, "paragraphs": %s, "sections": %s, "linesPerPage": [%s], '
                    '"pageKinds": [%s], "unpaired": [%s]}'
                    % (total_pages, _pairs(pages), _pairs(sections), ",".join(str(n) for n in lines),
                       ",".join('"%s"' % kind for kind in kinds), ",".join(str(n) for n in unpaired)))
        summary = {"docx": docx_path.replace("\\", "/"), "pagemap": pagemap_path.replace("\\", "/"),
                   "sourceFormat": source_format, "engine": ENGINE}
        _write_json(os.path.join(out_dir, "prep.json"),
                    json.dumps(summary, ensure_ascii=False, separators=(", ", ": ")))
        report.line(f"PREP stage=done pages={total_pages} paragraphs={len(pages)} engine={ENGINE}")
        return "ok"
    except Exception as e:
        sys.stderr.write("layout failed: %r\n" % (e,))
        return "prep-failed"
    finally:
        busy.stop()
        report.close()


g_exportedScripts = (prepare_pagemap,)


# ---------------------------------------------------------------------------
# Before LibreOffice opens the document: refusals, and the copy it opens.

# Limits that no real document reaches. A tender document of 150 MB is mostly
# pictures that hardly compress; XML deflates 10-40 times, rarely 100. A part that
# inflates far beyond that, or a package of tens of thousands of parts, is built
# to hold the office (a 2 MB package inflating to 2 GiB keeps it busy for a quarter
# of an hour and fills the temporary folder).
PACKAGE_MAX_PARTS = 10000
PACKAGE_MAX_PART_BYTES = 1 << 30
PACKAGE_MAX_TOTAL_BYTES = 2 << 30
PACKAGE_MAX_RATIO = 200
# Parts smaller than this may compress as well as they like.
PACKAGE_RATIO_FLOOR = 16 << 20
# No DTD of a document's own, and a part's prolog longer than this is not XML either.
XML_PROLOG_BYTES = 64 << 10
INFLATE_CHUNK = 1 << 20

OLE_MAGIC = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
ZIP_MAGIC = b"PK\x03\x04"
OPEN_COPY_FOLDER = ".open"
ONE_SHOT_FOLDER = ".one-shot"
OFFICE_RESTART_EXIT = 81

RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
# Relationship types whose external target is only a name to show: nothing fetches it.
SHOWN_ONLY_TYPES = ("/hyperlink",)
COMMENT_TYPES = ("/comments", "/commentsExtended", "/commentsIds", "/commentsExtensible", "/people")


def refusal_before_open(path):
    """(error code, reason) when the document must not reach LibreOffice, else None."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(8)
    except OSError as e:
        return "open-failed", "cannot read: %s" % e
    if size == 0:
        return "open-failed", "empty file"
    if head.startswith(OLE_MAGIC):
        # An encrypted OOXML package is a compound file holding EncryptedPackage;
        # without the password LibreOffice cannot read it.
        if _compound_file_has(path, "EncryptedPackage"):
            return "open-failed", "encrypted package"
        return None
    if head.startswith(ZIP_MAGIC):
        return _package_refusal(path)
    return None


def _compound_file_has(path, stream_name):
    import mmap
    needle = stream_name.encode("utf-16-le")
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        return data.find(needle) >= 0


def _package_refusal(path):
    import struct
    import zlib
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError, ValueError):
        return None  # not readable as a package: LibreOffice says what it is
    with archive, open(path, "rb") as raw:
        parts = archive.infolist()
        if len(parts) > PACKAGE_MAX_PARTS:
            return "unsafe-document", "%d parts" % len(parts)
        declared = 0
        for part in parts:
            declared += part.file_size
            why = _size_refusal(part.filename, part.file_size, part.compress_size)
            if why:
                return "unsafe-document", "declared " + why
        if declared > PACKAGE_MAX_TOTAL_BYTES:
            return "unsafe-document", "declared %d bytes in all" % declared
        # The sizes a package declares may lie: every part is inflated from its raw
        # data, and stopped as soon as it outgrows its declaration or the limits.
        inflated = 0
        for part in parts:
            try:
                got, prolog = _inflate(raw, part)
            except (OSError, ValueError, struct.error, zlib.error):
                continue  # a damaged part: LibreOffice reports it as it can
            if got > part.file_size:
                return "unsafe-document", "%s inflates beyond its declared %d bytes" % (part.filename, part.file_size)
            inflated += got
            if prolog is not None and part.filename.endswith((".xml", ".rels")):
                verdict = _prolog_verdict(prolog)
                if verdict == "refuse":
                    return "unsafe-document", "%s declares a DTD" % part.filename
                if verdict == "more" and len(prolog) >= XML_PROLOG_BYTES:
                    return "unsafe-document", "%s: no element in its first %d bytes" % (part.filename, len(prolog))
        if inflated > PACKAGE_MAX_TOTAL_BYTES:
            return "unsafe-document", "inflated %d bytes in all" % inflated
    return None


def _inflate(raw, part):
    """(bytes the part really inflates to, at most one more than it declares; its
    first XML_PROLOG_BYTES), read from the raw data after its local header.
    Unknown methods count as declared."""
    import struct
    import zlib
    raw.seek(part.header_offset)
    header = raw.read(30)
    if len(header) < 30 or header[:4] != b"PK\x03\x04":
        raise ValueError("no local header")
    name_length, extra_length = struct.unpack("<HH", header[26:30])
    raw.seek(part.header_offset + 30 + name_length + extra_length)
    if part.compress_type == zipfile.ZIP_STORED:
        return part.compress_size, raw.read(min(part.compress_size, XML_PROLOG_BYTES))
    if part.compress_type != zipfile.ZIP_DEFLATED:
        return part.file_size, None
    limit = part.file_size + 1
    inflater = zlib.decompressobj(-15)
    got = 0
    prolog = b""
    remaining = part.compress_size
    pending = b""
    while got < limit:
        if not pending:
            if remaining <= 0 or inflater.eof:
                break
            pending = raw.read(min(INFLATE_CHUNK, remaining))
            if not pending:
                break
            remaining -= len(pending)
        out = inflater.decompress(pending, INFLATE_CHUNK)
        pending = inflater.unconsumed_tail
        got += len(out)
        if len(prolog) < XML_PROLOG_BYTES:
            prolog += out[:XML_PROLOG_BYTES - len(prolog)]
    return min(got, limit), prolog


def _size_refusal(name, inflated, compressed):
    if inflated > PACKAGE_MAX_PART_BYTES:
        return "%s: %d bytes" % (name, inflated)
    if inflated > PACKAGE_RATIO_FLOOR and inflated > PACKAGE_MAX_RATIO * max(compressed, 1):
        return "%s: %d bytes from %d" % (name, inflated, compressed)
    return None


def _prolog_verdict(prolog):
    """"refuse" for a DTD of the document's own (entities) or one to be fetched,
    "fine" once the first element has begun, else "more". A DOCTYPE naming a DTD
    beside the package is left alone: ODF's Basic modules carry one, and nothing
    reads it."""
    if prolog.startswith((b"\xff\xfe", b"\xfe\xff")):
        text = prolog[:len(prolog) & ~1].decode("utf-16", errors="ignore")
    else:
        text = prolog.decode("utf-8", errors="ignore").lstrip("\ufeff")
    at = 0
    while True:
        start = text.find("<", at)
        if start < 0:
            return "more"
        if text.startswith("<?", start):
            end = text.find("?>", start)
        elif text.startswith("<!--", start):
            end = text.find("-->", start)
        elif text.startswith("<!DOCTYPE", start):
            end = text.find(">", start)
            subset = text.find("[", start)
            if subset >= 0 and (end < 0 or subset < end):
                return "refuse"
            if end >= 0 and any(mark in text[start:end] for mark in ("://", "\\\\")):
                return "refuse"
            end -= 1
        elif text.startswith("<!", start):
            return "refuse"
        else:
            return "fine"
        if end < 0:
            return "more"
        at = end + 2


def is_wordml_package(path):
    """Whether the document has the .docx's word/document.xml (an .odt named .docx
    has not: it is converted like any other format)."""
    try:
        with zipfile.ZipFile(path) as archive:
            archive.getinfo("word/document.xml")
        return True
    except (KeyError, zipfile.BadZipFile, OSError, ValueError):
        return False


def remove_open_copy(out_dir):
    import shutil
    shutil.rmtree(os.path.join(out_dir, OPEN_COPY_FOLDER), ignore_errors=True)


def _neutral_relationships(data, reduced):
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        return data
    changed = False
    for rel in list(root):
        kind = rel.get("Type", "")
        if reduced and kind.endswith(COMMENT_TYPES):
            root.remove(rel)
            changed = True
        elif rel.get("TargetMode", "").lower() == "external" and not kind.endswith(SHOWN_ONLY_TYPES):
            # Inside the package, where no part has this name: the picture stays
            # empty at its own size.
            del rel.attrib["TargetMode"]
            rel.set("Target", "external-target-removed")
            changed = True
    if not changed:
        return data
    ET.register_namespace("", RELS_NS)
    return ET.tostring(root, encoding="utf-8", xml_declaration=True)


def _without_comment_anchors(data):
    import re
    return re.sub(rb"<w:(?:commentRangeStart|commentRangeEnd|commentReference)\b[^>]*/>", b"", data)


def block_outside_content(context):
    """LibreOffice's own options against loading anything from outside: no link
    updates, no content from untrusted referers, no macros."""
    settings = (
        ("/org.openoffice.Office.Writer/Content/Update", "Link", 0),  # never
        ("/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", True),
    )
    try:
        provider = context.ServiceManager.createInstanceWithContext(
            "com.sun.star.configuration.ConfigurationProvider", context)
        for path, name, value in settings:
            access = provider.createInstanceWithArguments(
                "com.sun.star.configuration.ConfigurationUpdateAccess", _props(nodepath=path))
            if access.getPropertyValue(name) != value:
                access.setPropertyValue(name, value)
                access.commitChanges()
    except Exception as e:
        sys.stderr.write("office options not set: %r\r\n" % (e,))


def crashed_office(error):
    """Whether a failed call means that the office went away under it."""
    return "DisposedException" in type(error).__name__ or "disposed" in str(error).lower()


# ---------------------------------------------------------------------------
# What the bytes are, before anything opens them, and how much work they ask.

OFFICE_NS = "urn:oasis:names:tc:opendocument:xmlns:office:1.0"
XLINK_NS = "http://www.w3.org/1999/xlink"
CONTENT_TYPES_NS = "http://schemas.openxmlformats.org/package/2006/content-types"
WORD_MAIN_TYPES = (
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml",
    "application/vnd.ms-word.document.macroEnabled.main+xml",
    "application/vnd.ms-word.template.macroEnabledTemplate.main+xml",
)
ODF_TEXT_TYPES = (
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.text-template",
    "application/vnd.oasis.opendocument.text-master",
)
RTF_MAGIC = b"{\\rtf"

# Beyond what any real document has, and what holds the office for many minutes
# (10 000 nested tables; 100 000 drawings of one picture).
MAX_TABLE_DEPTH = 100
MAX_DRAWINGS = 10000
MAX_PARAGRAPHS = 400000

# A job's own time limit: a few times what LibreOffice itself takes for a document
# of its size (well under a second for a small one, some seconds per MiB of XML),
# and minutes at most.
JOB_BASE_SECONDS = 90
JOB_SECONDS_PER_MIB = 30
JOB_MAX_SECONDS = 5 * 60


class CopyFailed(Exception):
    """The copy the office opens cannot be made: the job ends with code, the
    document itself is never opened."""

    def __init__(self, code, reason):
        Exception.__init__(self, reason)
        self.code = code


def sniff_format(path):
    """What the document's bytes are: "ooxml", "odf", "word97", "rtf" or
    "flat-odf"; None when they are none of these (HTML, text, a spreadsheet...)."""
    try:
        with open(path, "rb") as f:
            head = f.read(XML_PROLOG_BYTES)
    except OSError:
        return None
    if head.startswith(OLE_MAGIC):
        return "word97" if _compound_file_has(path, "WordDocument") else None
    if head.startswith(RTF_MAGIC):
        return "rtf"
    if head.startswith(ZIP_MAGIC):
        return _package_format(path)
    return "flat-odf" if _is_flat_odf(head) else None


def _package_format(path):
    try:
        with zipfile.ZipFile(path) as archive:
            names = set(archive.namelist())
            if "mimetype" in names:
                kind = archive.read("mimetype")[:100].strip().decode("ascii", "replace")
                return "odf" if kind in ODF_TEXT_TYPES else None
            if "[Content_Types].xml" not in names:
                return None
            types = _parse_small_xml(archive.read("[Content_Types].xml"))
    except (zipfile.BadZipFile, OSError, ValueError, KeyError, EOFError, _XmlRefused):
        return None
    for override in types.iter("{%s}Override" % CONTENT_TYPES_NS):
        if override.get("ContentType", "") in WORD_MAIN_TYPES and override.get("PartName", "").lstrip("/") in names:
            return "ooxml"
    return None


class _XmlRefused(Exception):
    pass


def _parse_small_xml(data):
    """A small part as a tree, namespaces resolved; no DTD (and so no entity)."""
    import xml.parsers.expat
    if _prolog_verdict(data[:XML_PROLOG_BYTES]) == "refuse":
        raise _XmlRefused("declares a DTD")
    try:
        return ET.fromstring(data)
    except (ET.ParseError, xml.parsers.expat.ExpatError) as e:
        raise _XmlRefused("not well-formed: %s" % e)


def _is_flat_odf(head):
    """Whether the first bytes are the start of an ODF text document in one XML file."""
    if _prolog_verdict(head) != "fine":
        return False
    parser = ET.XMLPullParser(events=("start",))
    try:
        parser.feed(head)
        for _, element in parser.read_events():
            return (element.tag == "{%s}document" % OFFICE_NS
                    and element.get("{%s}mimetype" % OFFICE_NS, "") in ODF_TEXT_TYPES)
    except ET.ParseError:
        return False
    return False


def format_refusal(path):
    """(error code, reason) when the bytes are no word-processing document that
    the office may be handed, whatever the name says; else None."""
    kind = sniff_format(path)
    if kind is None:
        return "open-failed", "not a word-processing document (%s): %r" % (
            os.path.splitext(path)[1] or "no extension", _head_of(path))
    return None


def _head_of(path):
    try:
        with open(path, "rb") as f:
            return f.read(16)
    except OSError:
        return b""


def _xml_parts_of(path, kind):
    """(name, opener) of the XML parts that hold the document's text."""
    if kind == "flat-odf":
        return [(os.path.basename(path), lambda: open(path, "rb"))]
    archive = zipfile.ZipFile(path)
    if kind == "odf":
        wanted = lambda n: n.rsplit("/", 1)[-1] in ("content.xml", "styles.xml")
    else:
        wanted = lambda n: n.startswith("word/") and n.endswith(".xml") and "/" not in n[5:]
    return [(n, (lambda n=n: archive.open(n))) for n in archive.namelist() if wanted(n)]


class _Counter:
    TABLES = ("http://schemas.openxmlformats.org/wordprocessingml/2006/main tbl",
              "urn:oasis:names:tc:opendocument:xmlns:table:1.0 table")
    DRAWINGS = ("http://schemas.openxmlformats.org/wordprocessingml/2006/main drawing",
                "http://schemas.openxmlformats.org/wordprocessingml/2006/main pict",
                "http://schemas.openxmlformats.org/wordprocessingml/2006/main object",
                "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0 frame",
                "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0 custom-shape")
    PARAGRAPHS = ("http://schemas.openxmlformats.org/wordprocessingml/2006/main p",
                  "urn:oasis:names:tc:opendocument:xmlns:text:1.0 p",
                  "urn:oasis:names:tc:opendocument:xmlns:text:1.0 h")

    def __init__(self):
        self.depth = self.deepest = self.drawings = self.paragraphs = 0

    def start(self, name, _attributes):
        if name in self.TABLES:
            self.depth += 1
            self.deepest = max(self.deepest, self.depth)
        elif name in self.DRAWINGS:
            self.drawings += 1
        elif name in self.PARAGRAPHS:
            self.paragraphs += 1

    def end(self, name):
        if name in self.TABLES:
            self.depth -= 1


def structure_refusal(path):
    """("unsafe-document", reason) when the document's structure asks for more
    work than any real document (tables nested too deep, too many drawings or
    paragraphs); None otherwise, and for binary formats, which only the time limit
    bounds."""
    import xml.parsers.expat
    kind = sniff_format(path)
    if kind not in ("ooxml", "odf", "flat-odf"):
        return None
    counter = _Counter()
    try:
        for name, opener in _xml_parts_of(path, kind):
            parser = xml.parsers.expat.ParserCreate(namespace_separator=" ")
            parser.StartElementHandler = counter.start
            parser.EndElementHandler = counter.end
            counter.depth = 0
            with opener() as stream:
                while True:
                    chunk = stream.read(INFLATE_CHUNK)
                    if not chunk:
                        break
                    parser.Parse(chunk, False)
                    why = _structure_verdict(counter)
                    if why:
                        return "unsafe-document", "%s: %s" % (name, why)
                parser.Parse(b"", True)
    except xml.parsers.expat.ExpatError as e:
        # What the office would read more leniently than the count did.
        return "open-failed", "not well-formed XML: %s" % e
    except (zipfile.BadZipFile, OSError, ValueError, EOFError, RuntimeError, NotImplementedError):
        return None  # a damaged package: the copy says so
    return None


def _structure_verdict(counter):
    if counter.deepest > MAX_TABLE_DEPTH:
        return "tables nested more than %d deep" % MAX_TABLE_DEPTH
    if counter.drawings > MAX_DRAWINGS:
        return "more than %d drawings" % MAX_DRAWINGS
    if counter.paragraphs > MAX_PARAGRAPHS:
        return "more than %d paragraphs" % MAX_PARAGRAPHS
    return None


def isolation_refusal(path, isolated):
    """("open-failed", reason) for a binary document (Word 97, RTF) when the office
    has a network: no copy can point its links nowhere, only the office reads it."""
    if isolated:
        return None
    kind = sniff_format(path)
    if kind in ("word97", "rtf"):
        return "open-failed", "%s document and the office not isolated from the network" % kind
    return None


def job_time_limit(path):
    """Seconds the job may take, from the size of what the office must read."""
    size = 0
    try:
        with zipfile.ZipFile(path) as archive:
            size = sum(p.file_size for p in archive.infolist() if p.filename.endswith(".xml"))
    except (zipfile.BadZipFile, OSError, ValueError):
        try:
            size = os.path.getsize(path)
        except OSError:
            pass
    return min(JOB_MAX_SECONDS, JOB_BASE_SECONDS + JOB_SECONDS_PER_MIB * size / (1 << 20))


# ---------------------------------------------------------------------------
# The neutraliser: outside targets in the copy the office opens point nowhere,
# read as XML (character references, quotes, prefixes and line breaks as any XML
# reader sees them), in every part, in embedded documents too.

# Embedded packages are neutralised down to this depth; deeper ones, and larger
# ones, are left out of the copy.
EMBEDDED_MAX_DEPTH = 3
EMBEDDED_MAX_BYTES = 64 << 20


def _is_outside(target):
    """Whether a link names something outside the package: an address, an absolute
    or a share path, or a way up out of it. A path inside it, or an anchor, is not."""
    target = target.strip()
    if not target or target.startswith("#"):
        return False
    head = target.split("/", 1)[0]
    return (":" in head or target.startswith(("/", "\\")) or "\\" in target
            or any(step == ".." for step in target.replace("\\", "/").split("/")))


def _xml_escape(text, quote=False):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    text = text.replace("\r", "&#13;")
    if quote:
        text = text.replace('"', "&quot;").replace("\n", "&#10;").replace("\t", "&#9;")
    return text


def rewrite_xml(data, change):
    """data re-written as UTF-8 XML with change(uri, local, attributes) applied to
    each element: attributes is the element's ordered list of [qualified name,
    resolved (uri, local), value], which change may alter in place; it returns
    whether it did. Prefixes and the order of everything stay as they were.
    (new bytes, changed)."""
    import xml.parsers.expat
    if _prolog_verdict(data[:XML_PROLOG_BYTES]) == "refuse":
        raise _XmlRefused("declares a DTD")
    out = []
    scopes = [{"xml": "http://www.w3.org/XML/1998/namespace"}]
    changed = [False]
    pending = [False]  # a start tag not yet closed

    def resolve(qname, scope, attribute):
        prefix, _, local = qname.rpartition(":")
        if not prefix and attribute:
            return "", qname
        return scope.get(prefix, ""), local

    def close_pending():
        if pending[0]:
            out.append(">")
            pending[0] = False

    def start(name, attributes):
        close_pending()
        scope = dict(scopes[-1])
        pairs = [attributes[k:k + 2] for k in range(0, len(attributes), 2)]
        for qname, value in pairs:
            if qname == "xmlns":
                scope[""] = value
            elif qname.startswith("xmlns:"):
                scope[qname[6:]] = value
        scopes.append(scope)
        items = [[qname, resolve(qname, scope, True), value] for qname, value in pairs]
        uri, local = resolve(name, scope, False)
        if change(uri, local, items):
            changed[0] = True
        out.append("<" + name + "".join(' %s="%s"' % (q, _xml_escape(v, True)) for q, _, v in items))
        pending[0] = True

    def end(name):
        scopes.pop()
        if pending[0]:
            out.append("/>")
            pending[0] = False
        else:
            out.append("</%s>" % name)

    def text(data):
        close_pending()
        out.append(_xml_escape(data))

    def instruction(target, data):
        close_pending()
        out.append("<?%s %s?>" % (target, data))

    def comment(data):
        close_pending()
        out.append("<!--%s-->" % data)

    def doctype(*_):
        raise _XmlRefused("declares a DTD")

    parser = xml.parsers.expat.ParserCreate()
    parser.ordered_attributes = True
    parser.buffer_text = True
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = text
    parser.ProcessingInstructionHandler = instruction
    parser.CommentHandler = comment
    parser.StartDoctypeDeclHandler = doctype
    parser.EntityDeclHandler = doctype
    try:
        parser.Parse(data, True)
    except xml.parsers.expat.ExpatError as e:
        raise _XmlRefused("not well-formed: %s" % e)
    if not changed[0]:
        return data, False
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' + "".join(out)).encode("utf-8"), True


def _outside_relationships(uri, local, attributes):
    """Every relationship to a target outside the package, of whatever type: the
    office resolves a reference by its id, whatever the type says. Inside the
    package, where no part has this name, a picture stays empty at its own size."""
    if uri != RELS_NS or local != "Relationship":
        return False
    mode = next((a for a in attributes if a[1] == ("", "TargetMode")), None)
    target = next((a for a in attributes if a[1] == ("", "Target")), None)
    if target is None or (mode is None or mode[2].strip().lower() != "external") and not _is_outside(target[2]):
        return False
    if mode is not None:
        attributes.remove(mode)
    target[2] = "external-target-removed"
    return True


def _outside_odf_links(uri, local, attributes):
    """Every xlink:href that names something outside the package, whatever the element."""
    changed = False
    for attribute in attributes:
        if attribute[1] == (XLINK_NS, "href") and _is_outside(attribute[2]):
            attribute[2] = ""
            changed = True
    return changed


def _mentions_links(data):
    return b"href" in data or "href".encode("utf-16-le") in data or "href".encode("utf-16-be") in data


def _is_candidate(name):
    return name.endswith((".rels", ".xml")) or "embeddings/" in name or name.startswith("Object ")


def _neutral_part(name, data, reduced, depth):
    """The part's new bytes, None to leave it out, or data itself when it stays."""
    if name.endswith(".rels"):
        new, _ = rewrite_xml(data, _outside_relationships)
        return _neutral_relationships(new, reduced) if reduced else new
    if name.endswith(".xml"):
        new = rewrite_xml(data, _outside_odf_links)[0] if _mentions_links(data) else data
        if reduced and name.startswith("word/"):
            new = _without_comment_anchors(new)
        return new
    if data.startswith(ZIP_MAGIC):
        # An embedded document (a .docx, .odt or .xlsx object): its own outside
        # targets go the same way, or the object goes.
        if depth >= EMBEDDED_MAX_DEPTH or len(data) > EMBEDDED_MAX_BYTES:
            return None
        try:
            return neutral_package(data, False, depth + 1)
        except CopyFailed:
            return None
    return data


def neutral_package(data, reduced=False, depth=0):
    """The bytes of a package (in memory) with its outside targets pointing nowhere."""
    import io
    target = io.BytesIO()
    with _open_package(io.BytesIO(data)) as archive:
        _write_package(archive, _neutral_changes(archive, reduced, depth), target)
    return target.getvalue()


def _open_package(source):
    try:
        return zipfile.ZipFile(source)
    except (zipfile.BadZipFile, OSError, ValueError, EOFError) as e:
        raise CopyFailed("open-failed", "not a readable package: %r" % (e,))


def _reading(part, read):
    """read() of a part, its failures as CopyFailed ("open-failed"): a package that
    cannot be read whole (a bad CRC in any part, a part that is not XML where XML
    must be) is not opened at all."""
    import zlib
    try:
        return read()
    except (zipfile.BadZipFile, zlib.error, EOFError, ValueError, NotImplementedError, RuntimeError) as e:
        raise CopyFailed("open-failed", "%s cannot be read: %r" % (part.filename, e))
    except _XmlRefused as e:
        raise CopyFailed("open-failed", "%s %s" % (part.filename, e))


def _neutral_changes(archive, reduced, depth):
    """{part name: new bytes, or None to leave the part out} of the parts that change."""
    changes = {}
    for part in archive.infolist():
        if not _is_candidate(part.filename):
            continue
        data = _reading(part, lambda: archive.read(part))
        new = _reading(part, lambda: _neutral_part(part.filename, data, reduced, depth))
        if new is not data and new != data:
            changes[part.filename] = new
    return changes


def _write_package(archive, changes, target):
    with zipfile.ZipFile(target, "w") as out:
        for part in archive.infolist():
            if part.filename in changes:
                data = changes[part.filename]
                if data is None:
                    continue
            else:
                data = _reading(part, lambda: archive.read(part))
            # The first part (ODF's mimetype) stays first, compressed as it was.
            out.writestr(part, data)


def _neutral_flat_odf(doc_path, copy_path):
    with open(doc_path, "rb") as f:
        data = f.read()
    try:
        new, _ = rewrite_xml(data, _outside_odf_links)
    except _XmlRefused as e:
        raise CopyFailed("open-failed", "%s" % e)
    with open(copy_path, "wb") as f:
        f.write(new)


def write_open_copy(doc_path, out_dir, reduced):
    """The copy the office opens, in a folder of the job's own, for the packages and
    the flat ODF files (whose XML the office would follow); the document itself for
    binary Word and RTF, which only the office can read (and which its isolation
    keeps from the network). Raises CopyFailed: the job then ends, the document is
    never opened as it is."""
    try:
        with open(doc_path, "rb") as f:
            package = f.read(len(ZIP_MAGIC)) == ZIP_MAGIC
    except OSError as e:
        raise CopyFailed("open-failed", "cannot read: %r" % (e,))
    if not package and sniff_format(doc_path) != "flat-odf":
        return doc_path
    copy_path = os.path.join(out_dir, OPEN_COPY_FOLDER, os.path.basename(doc_path))
    try:
        os.makedirs(os.path.dirname(copy_path), exist_ok=True)
        if not package:
            _neutral_flat_odf(doc_path, copy_path)
        else:
            with _open_package(doc_path) as archive:
                changes = _neutral_changes(archive, reduced, 0)
                if not changes:
                    remove_open_copy(out_dir)
                    return doc_path  # nothing in it points outside
                with open(copy_path, "wb") as target:
                    _write_package(archive, changes, target)
    except CopyFailed:
        remove_open_copy(out_dir)
        raise
    except OSError as e:
        remove_open_copy(out_dir)
        raise CopyFailed("prep-failed", "the copy cannot be written: %r" % (e,))
    return copy_path


def neutralise_in_place(path, out_dir):
    """Replaces a package written by the office (the .docx converted from a binary
    document) with its neutral copy: the page reads it back."""
    copy = write_open_copy(path, out_dir, False)
    if copy != path:
        os.replace(copy, path)
        remove_open_copy(out_dir)


# ---------------------------------------------------------------------------
# The program the client runs.

def _say(text):
    sys.stdout.write(text + "\r\n")
    sys.stdout.flush()


def _argument(args, name):
    for k in range(len(args) - 1):
        if args[k] == name:
            return args[k + 1]
    return ""


def _connect(uno, pipe):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + CONNECT_SECONDS
    while True:
        try:
            return resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
        except Exception:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)


def _relay(path, done):
    """Prints the progress file's complete lines as they arrive, until done."""
    pending = ""
    with open(path, "r", encoding="utf-8") as f:
        while True:
            finished = done.is_set()
            chunk = f.read()
            if chunk:
                pending += chunk
                *complete, pending = pending.split("\n")
                for line in complete:
                    _say(line)
            elif finished:
                return
            else:
                done.wait(0.02)


def _end_of_parent():
    """In the child, before the office runs: it ends with this program, which a
    job's end or its time limit may kill."""
    try:
        import ctypes
        import signal
        ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def convert_once(office, doc_path, out_dir, seconds):
    """The document converted to out_dir/converted.docx by a one-shot office (a
    profile and temporary folder of its own in the job folder, removed after); its
    path. This program runs inside the kept office's isolation, and so does this
    office. Raises CopyFailed when there is no .docx after it."""
    import shutil
    import subprocess
    work = os.path.join(out_dir, ONE_SHOT_FOLDER)
    shutil.rmtree(work, ignore_errors=True)
    converted = os.path.join(out_dir, "converted.docx")
    try:
        os.makedirs(os.path.join(work, "temp"))
        os.makedirs(os.path.join(work, "out"))
        # The document under a name of ours: the office names its output after it.
        ext = {"word97": ".doc", "rtf": ".rtf", "odf": ".odt", "flat-odf": ".fodt", "ooxml": ".docm"}.get(sniff_format(doc_path), "")
        source = os.path.join(work, "document" + ext)
        shutil.copyfile(doc_path, source)
        environment = dict(os.environ, TMPDIR=os.path.join(work, "temp"))
        started = time.monotonic()
        try:
            # soffice.bin asks to be started again (81) after making a new profile,
            # which its start script would otherwise do.
            for _ in range(2):
                run = subprocess.run(
                    [office, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
                     "-env:UserInstallation=" + _file_url(os.path.join(work, "profile")),
                     "--convert-to", "docx:MS Word 2007 XML", "--outdir", os.path.join(work, "out"), source],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment,
                    timeout=max(1, seconds - (time.monotonic() - started)), preexec_fn=_end_of_parent)
                if run.returncode != OFFICE_RESTART_EXIT:
                    break
        except subprocess.TimeoutExpired:
            raise CopyFailed("prep-failed", "one-shot conversion took over %d s" % seconds)
        except OSError as e:
            raise CopyFailed("prep-failed", "one-shot office cannot be started: %r" % (e,))
        result = os.path.join(work, "out", "document.docx")
        sys.stderr.write("one-shot conversion: exit %s after %.2f s\r\n" % (run.returncode, time.monotonic() - started))
        if not os.path.isfile(result):
            raise CopyFailed("prep-failed", "one-shot conversion gave no .docx (exit %s): %s"
                             % (run.returncode, run.stderr.decode("utf-8", "replace")[-300:]))
        os.replace(result, converted)
    except OSError as e:
        raise CopyFailed("prep-failed", "one-shot conversion cannot be written: %r" % (e,))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return converted


def _file_url(path):
    from urllib.parse import quote
    return "file://" + quote(os.path.abspath(path))


def _end_without_copy(failure):
    sys.stderr.write("open copy failed, the document is not opened: %s\r\n" % failure)
    sys.stderr.flush()
    if failure.code == "open-failed":
        _say("PREP error=open-failed")
        os._exit(4)
    _say("PREP error=prep-failed")
    os._exit(6)


def _start_job_limit(seconds):
    """Ends the program when the job takes longer than its document warrants; the
    client then ends the office, which may still be at work on it."""
    def expired():
        sys.stderr.write("job time limit of %d s reached\r\n" % seconds)
        sys.stderr.flush()
        os._exit(5)
    timer = threading.Timer(seconds, expired)
    timer.daemon = True
    timer.start()


def main(args):
    doc_path = _argument(args, "-DocPath")
    out_dir = _argument(args, "-OutDir")
    if not doc_path or not out_dir:
        sys.stderr.write("DocPath and OutDir are required\r\n")
        sys.exit(2)

    watchdog = threading.Timer(WATCHDOG_SECONDS, lambda: os._exit(5))
    watchdog.daemon = True
    watchdog.start()

    doc_path = os.path.abspath(doc_path)
    out_dir = os.path.abspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    pipe = _argument(args, "-Office")
    try:
        import uno
    except ImportError:
        uno = None
    # No -Office: LibreOffice is not installed. An empty one: it is, but the client
    # could not start it.
    if uno is None or "-Office" not in args:
        _say("PREP error=no-engine")
        sys.exit(3)
    # Refused before the office is even asked: in well under a second, and with
    # nothing of the document in the office's temporary folder.
    refusal = (refusal_before_open(doc_path) or format_refusal(doc_path) or structure_refusal(doc_path)
               or isolation_refusal(doc_path, _argument(args, "-Isolated") != "no"))
    if refusal is not None:
        sys.stderr.write("document refused: %s\r\n" % refusal[1])
        if refusal[0] == "unsafe-document":
            _say("PREP error=unsafe-document")
        else:
            _say("PREP error=open-failed")
        sys.exit(4)
    context = _connect(uno, pipe) if pipe else None
    if context is None:
        _say("PREP error=engine-busy")
        sys.exit(3)
    _say(f"PREP stage=engine engine={ENGINE}")
    # -Road reduced: the office crashed on this document twice; the copy it opens
    # leaves out what is not needed for the pages.
    limit = job_time_limit(doc_path)
    _start_job_limit(limit)
    reduced = _argument(args, "-Road") == "reduced"
    # -OneShot: on the last road a format other than .docx is converted to one by
    # a one-shot office of its own first (which survives documents that crash a
    # listening one), and the kept office lays out the reduced copy of that.
    source_path = doc_path
    one_shot = _argument(args, "-OneShot")
    if reduced and one_shot and not is_wordml_package(doc_path):
        _say("PREP stage=convert")
        try:
            # The packages' neutral copy, as the kept office would have had it.
            source_path = convert_once(one_shot, write_open_copy(doc_path, out_dir, True), out_dir, limit)
        except CopyFailed as e:
            _end_without_copy(e)
        finally:
            remove_open_copy(out_dir)
    try:
        open_path = write_open_copy(source_path, out_dir, reduced)
    except CopyFailed as e:
        _end_without_copy(e)

    progress_path = os.path.join(out_dir, "progress.part")
    open(progress_path, "w").close()
    done = threading.Event()
    outcome = {}

    def work():
        try:
            factory = context.ServiceManager.createInstanceWithContext(
                "com.sun.star.script.provider.MasterScriptProviderFactory", context)
            script = factory.createScriptProvider("").getScript(SCRIPT_URI)
            converted = source_path != doc_path
            outcome["code"] = script.invoke((source_path, out_dir, progress_path, open_path, converted), (), ())[0]
        except Exception as e:
            sys.stderr.write("layout call failed: %r\r\n" % (e,))
            outcome["code"] = "engine-crashed" if crashed_office(e) else "prep-failed"
        finally:
            done.set()

    worker = threading.Thread(target=work, daemon=True)
    worker.start()
    _relay(progress_path, done)
    try:
        os.remove(progress_path)
    except OSError:
        pass
    remove_open_copy(out_dir)

    # Unlike the PowerShell script, every failure ends with a code of its own, so that
    # the page hears the engine's reason rather than of a missing result. The
    # program ends without tearing its interpreter and UNO bridge down (tens of
    # milliseconds, a good part of a small document's job): nothing is left to
    # say, and the office drops the bridge of a client that has gone.
    code = outcome.get("code")
    sys.stderr.flush()
    if code == "open-failed":
        _say("PREP error=open-failed")
        os._exit(4)
    if code == "engine-crashed":
        _say("PREP error=engine-crashed")
        os._exit(7)
    if code != "ok":
        _say("PREP error=prep-failed")
        os._exit(6)
    converted = os.path.join(out_dir, "converted.docx")
    if os.path.exists(converted):
        # Converted from a format that only the office reads: what it wrote keeps
        # the document's outside targets, and the page reads it back.
        try:
            neutralise_in_place(converted, out_dir)
        except CopyFailed as e:
            for name in ("prep.json", "pagemap.json", "converted.docx"):
                try:
                    os.remove(os.path.join(out_dir, name))
                except OSError:
                    pass
            sys.stderr.write("converted document not neutralised: %s\r\n" % e)
            _say("PREP error=prep-failed")
            os._exit(6)
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
