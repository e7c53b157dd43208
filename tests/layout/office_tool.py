#!/usr/bin/python3
"""LibreOffice at the layout tests' service, independent of the product's engine.

    office_tool.py convert <soffice.bin> <profile folder> (<task> <input> <output>)...
        tasks: pdf (LibreOffice's own PDF export, blank pages kept), doc (Word 97),
        encrypt (Word 97 with a password: LibreOffice 7.4 writes no encrypted .docx). One soffice process for all tasks.
    office_tool.py time-pdf <pipe name> <input> <output>
        In a running soffice that accepts on the pipe: loads the document and
        exports it as PDF; prints JSON {"load": seconds, "export": seconds}.
    office_tool.py check <docx> <pdf> <pagemap.json>
        Prints JSON {"pdfPages": n, "problems": [...]}: every paragraph's first and
        last words must be on the pages the map names (text per page by pdftotext),
        and the map must have as many pages as the PDF."""

import json
import os
import subprocess
import sys
import time
import zipfile

from lxml import etree

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"


def convert(office, profile, tasks):
    import uno
    from com.sun.star.beans import PropertyValue

    def props(**values):
        out = []
        for k, v in values.items():
            p = PropertyValue()
            p.Name, p.Value = k, v
            out.append(p)
        return tuple(out)

    pipe = "orvex_test_tool_%d" % os.getpid()
    url = uno.systemPathToFileUrl(os.path.abspath(profile))
    args = [office, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
            "--accept=pipe,name=%s;urp;" % pipe, "-env:UserInstallation=" + url]
    if subprocess.call(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60) not in (0, 81):
        pass  # a new profile is set up by a first run that ends at once
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.monotonic() + 60
        while True:
            try:
                ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        for task, source, target in tasks:
            doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.abspath(source)), "_blank", 0,
                                               props(Hidden=True, ReadOnly=True))
            target_url = uno.systemPathToFileUrl(os.path.abspath(target))
            if task == "pdf":
                filter_data = uno.Any("[]com.sun.star.beans.PropertyValue", props(IsSkipEmptyPages=False))
                uno.invoke(doc, "storeToURL", (target_url, props(FilterName="writer_pdf_Export",
                                                                 FilterData=filter_data)))
            elif task == "doc":
                doc.storeToURL(target_url, props(FilterName="MS Word 97", Overwrite=True))
            elif task == "encrypt":
                doc.storeToURL(target_url, props(FilterName="MS Word 97", Password="geheim", Overwrite=True))
            doc.close(True)
        try:
            desktop.terminate()
        except Exception:
            pass
        process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def time_pdf(pipe, source, target):
    import uno
    from com.sun.star.beans import PropertyValue

    def props(**values):
        out = []
        for k, v in values.items():
            p = PropertyValue()
            p.Name, p.Value = k, v
            out.append(p)
        return tuple(out)

    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    began = time.monotonic()
    doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.abspath(source)), "_blank", 0,
                                       props(Hidden=True, ReadOnly=True))
    loaded = time.monotonic()
    filter_data = uno.Any("[]com.sun.star.beans.PropertyValue", props(IsSkipEmptyPages=False))
    uno.invoke(doc, "storeToURL", (uno.systemPathToFileUrl(os.path.abspath(target)),
                                   props(FilterName="writer_pdf_Export", FilterData=filter_data)))
    exported = time.monotonic()
    doc.close(True)
    print(json.dumps({"load": loaded - began, "export": exported - loaded}))


def paragraphs(docx_path):
    with zipfile.ZipFile(docx_path) as archive:
        root = etree.fromstring(archive.read("word/document.xml"))
    out = []
    for p in root.iter("{%s}p" % W):
        if any(a.tag == "{%s}txbxContent" % W for a in p.iterancestors()):
            continue
        out.append("".join(t.text or "" for t in p.iter("{%s}t" % W)))
    return out


def squeeze(text):
    return "".join(text.split())


def check(docx_path, pdf_path, pagemap_path):
    with open(pagemap_path, encoding="utf-8") as f:
        pagemap = json.load(f)
    text = subprocess.run(["pdftotext", "-layout", "-enc", "UTF-8", pdf_path, "-"], check=True,
                          capture_output=True).stdout.decode("utf-8")
    pages = [squeeze(page) for page in text.split("\f")]
    if pages and pages[-1] == "":
        pages.pop()
    problems = []
    if pagemap["totalPages"] != len(pages):
        problems.append("totalPages %d, PDF has %d" % (pagemap["totalPages"], len(pages)))
    texts = paragraphs(docx_path)
    if len(texts) != len(pagemap["paragraphs"]):
        problems.append("%d paragraphs in the map, %d in the document" % (len(pagemap["paragraphs"]), len(texts)))
    for index, (paragraph, span) in enumerate(zip(texts, pagemap["paragraphs"])):
        split = paragraph.split()
        if not split:
            continue
        first, last = split[0], split[-1]
        start, end = span
        for word, page in ((first, start), (last, end)):
            if not 1 <= page <= len(pages) or word not in pages[page - 1]:
                where = [p + 1 for p, t in enumerate(pages) if word in t]
                problems.append("paragraph %d: %r not on page %d (found on %s)" % (index, word, page, where))
    if len(pagemap["linesPerPage"]) != pagemap["totalPages"]:
        problems.append("linesPerPage has %d entries" % len(pagemap["linesPerPage"]))
    print(json.dumps({"pdfPages": len(pages), "problems": problems}, ensure_ascii=False))


def main(argv):
    if argv[1] == "convert":
        rest = argv[4:]
        convert(argv[2], argv[3], [tuple(rest[k:k + 3]) for k in range(0, len(rest), 3)])
    elif argv[1] == "time-pdf":
        time_pdf(argv[2], argv[3], argv[4])
    elif argv[1] == "check":
        check(argv[2], argv[3], argv[4])
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
