"""Prints the outputs of the benchmark subjects and one combined Markdown table of their rows.

Usage: combine_tables.py OUTPUT_DIR COMMIT CORES SUBJECT...   (called by bench/run_all.sh)

OUTPUT_DIR holds, per subject, SUBJECT.out (its standard output) and possibly SUBJECT.skipped,
SUBJECT.failed (exit status) and SUBJECT.seconds."""
import datetime
import os
import re
import sys


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def tables(text):
    """Markdown tables in text: (caption, header cells, rows of cells)."""
    found, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        if lines[i].lstrip().startswith("|") and i + 1 < len(lines) and \
                re.fullmatch(r"\s*\|?[\s:|-]+\|?\s*", lines[i + 1]) and "-" in lines[i + 1]:
            caption = next((l.strip() for l in reversed(lines[:i]) if l.strip()), "")
            if caption.startswith("|"):
                caption = ""
            header, rows = cells(lines[i]), []
            i += 2
            while i < len(lines) and lines[i].lstrip().startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            found.append((caption, header, rows))
        elif lines[i].lstrip().startswith("|") and found and len(cells(lines[i])) == len(found[-1][1]):
            # A row after a stray line (a tool's log line printed between rows) still belongs
            # to the table above it.
            found[-1][2].append(cells(lines[i]))
            i += 1
        else:
            i += 1
    return found


def combined_rows(subject, text):
    """Rows of (subject, measure, ours, reference, ratio) from one subject's tables."""
    result = []
    found = tables(text)
    for caption, header, rows in found:
        ratio_at = next((k for k, h in enumerate(header) if "ratio" in h.lower()), None)
        values = [k for k in range(1, len(header)) if k != ratio_at]
        for row in rows:
            row = row + [""] * (len(header) - len(row))
            measure = row[0]
            if len(found) > 1 and caption:
                # "Download of 1 GiB over loopback, median of 5 rounds (...)" -> its first clause.
                measure = f"{re.split(r'[,(]', caption)[0].strip()} · {measure}"
            ours = row[values[0]] if values else ""
            reference = ""
            if len(values) > 1:
                reference = f"{row[values[1]]} ({header[values[1]]})" if row[values[1]] not in ("", "-") else ""
            extra = [f"{header[k]}: {row[k]}" for k in values[2:] if row[k]]
            if extra:
                measure += " (" + "; ".join(extra) + ")"
            ratio = row[ratio_at] if ratio_at is not None else ""
            result.append((subject, measure, ours, reference, ratio))
    return result


def main():
    out_dir, commit, cores, subjects = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    now = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    print("# Merivane benchmarks")
    print()
    print(f"{now} · commit {commit} · {cores} cores (nproc)")
    rows, notes = [], []
    for subject in subjects:
        base = os.path.join(out_dir, subject)
        print()
        print(f"## {subject}")
        print()
        skipped = read(base + ".skipped")
        if skipped is not None:
            print(skipped.strip())
            notes.append(f"{subject}: {skipped.strip()}")
            continue
        text = read(base + ".out") or ""
        failed = read(base + ".failed")
        seconds = (read(base + ".seconds") or "?").strip()
        print(text.rstrip() or "(no output)")
        print()
        print(f"({seconds} s" + (f", failed with exit status {failed.strip()}" if failed else "") + ")")
        if failed:
            notes.append(f"{subject}: failed with exit status {failed.strip()}")
        found = combined_rows(subject, text)
        if not found and not failed:
            notes.append(f"{subject}: printed no table")
        rows.extend(found)
    print()
    print("## All figures")
    print()
    print(f"{now} · commit {commit} · {cores} cores (nproc)")
    print()
    print("| subject | measure | ours | reference | ratio |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    for note in notes:
        print(f"\n- {note}", end="")
    print()


if __name__ == "__main__":
    main()
