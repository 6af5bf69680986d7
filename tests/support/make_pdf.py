#!/usr/bin/python3
"""Writes a small, valid PDF for printing tests.

  make_pdf.py OUT [--pages N] [--width PT] [--height PT] [--label TEXT] [--pad BYTES] [--marks]
             [--rotate DEG] [--inherit] [--crop X0,Y0,X1,Y1] [--annot]

Every page shows a red filled rectangle (so colour survives or not) and the label with the
page number in Helvetica (so a document can be told apart from another one by pdftotext).
--pad adds an uncompressed stream of that many bytes, for documents of a given size.
--marks adds two words, "ScaleMarkA" and "ScaleMarkB" in 20 pt Helvetica, far apart on the
page, after the label: their boxes (pdftotext -bbox) in a print against those in the original
tell at what scale the content was printed.
--rotate sets each page's /Rotate; --inherit puts the media box (and the rotation) on the page
tree instead of the pages, for them to inherit; --crop gives every page that crop box.
--annot adds to every page a printable square annotation whose appearance is a blue box over
ANNOT (fractions of the page's width and height), and a link annotation.
"""
import argparse


# Where the scale marks start, as fractions of the page's width and height.
MARKS = (("ScaleMarkA", 0.2, 0.3), ("ScaleMarkB", 0.5, 0.65))
# Where the annotation's blue box lies, as fractions of the page: x0, y0, x1, y1.
ANNOT = (0.6, 0.1, 0.9, 0.25)


def build(pages, width, height, label, pad, marks=False, rotate=None, inherit=False, crop=None,
          annot=False):
    objects = []  # object bodies; object n is objects[n - 1]

    def add(body):
        objects.append(body)
        return len(objects)

    catalog = add(None)
    page_tree = add(None)
    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    page_ids = []
    for n in range(1, pages + 1):
        text = f"{label} page {n}".replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
        content = (
            f"1 0 0 rg 36 36 {width / 3:.2f} {height / 4:.2f} re f\n"
            f"0 0 0 rg BT /F1 14 Tf 40 {height - 60:.2f} Td ({text}) Tj ET\n"
        )
        if marks:
            for word, x, y in MARKS:
                content += f"BT /F1 20 Tf {width * x:.2f} {height * y:.2f} Td ({word}) Tj ET\n"
        content = content.encode("latin-1")
        stream = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        extra = ""
        if not inherit:
            extra += f" /MediaBox [0 0 {width} {height}]"
            if rotate is not None:
                extra += f" /Rotate {rotate}"
        if crop:
            extra += " /CropBox [%s]" % " ".join(str(v) for v in crop)
        if annot:
            x0, y0, x1, y1 = (ANNOT[0] * width, ANNOT[1] * height, ANNOT[2] * width,
                              ANNOT[3] * height)
            look = b"0 0 1 rg 0 0 10 10 re f"
            appearance = add(b"<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length %d >>\n"
                             b"stream\n" % len(look) + look + b"\nendstream")
            square = add((f"<< /Type /Annot /Subtype /Square /F 4 /Rect [{x0:.2f} {y0:.2f} "
                          f"{x1:.2f} {y1:.2f}] /AP << /N {appearance} 0 R >> >>").encode())
            link = add((f"<< /Type /Annot /Subtype /Link /Rect [{x0:.2f} {y0:.2f} {x1:.2f} "
                        f"{y1:.2f}] /Border [0 0 0] /A << /S /URI /URI (https://example.com/) >> >>"
                        ).encode())
            extra += f" /Annots [{square} 0 R {link} 0 R]"
        page_ids.append(
            add(
                (
                    f"<< /Type /Page /Parent {page_tree} 0 R{extra} "
                    f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {stream} 0 R >>"
                ).encode()
            )
        )
    if pad > 0:
        filler = (b"% padding to reach the requested size\n" * (pad // 38 + 1))[:pad]
        add(b"<< /Length %d >>\nstream\n" % len(filler) + filler + b"\nendstream")
    objects[catalog - 1] = f"<< /Type /Catalog /Pages {page_tree} 0 R >>".encode()
    kids = " ".join(f"{p} 0 R" for p in page_ids)
    inherited = ""
    if inherit:
        inherited = f" /MediaBox [0 0 {width} {height}]"
        if rotate is not None:
            inherited += f" /Rotate {rotate}"
    objects[page_tree - 1] = (
        f"<< /Type /Pages /Kids [{kids}] /Count {len(page_ids)}{inherited} >>".encode()
    )

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1,
        catalog,
        xref,
    )
    return bytes(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--pages", type=int, default=1)
    p.add_argument("--width", type=float, default=595.0)
    p.add_argument("--height", type=float, default=842.0)
    p.add_argument("--label", default="merivane test")
    p.add_argument("--pad", type=int, default=0)
    p.add_argument("--marks", action="store_true")
    p.add_argument("--rotate", type=int)
    p.add_argument("--inherit", action="store_true")
    p.add_argument("--crop", type=lambda text: [float(v) for v in text.split(",")])
    p.add_argument("--annot", action="store_true")
    a = p.parse_args()
    with open(a.out, "wb") as f:
        f.write(build(a.pages, a.width, a.height, a.label, a.pad, a.marks, a.rotate, a.inherit,
                      a.crop, a.annot))


if __name__ == "__main__":
    main()
