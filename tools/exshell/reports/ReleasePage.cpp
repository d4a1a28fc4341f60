/*
 * Wraps the JSON from ReleasesJson in a complete HTML page that draws itself in the browser. The
 * head ends inside an open data element, ReleasePage copies the JSON in, and the tail closes that
 * element and starts the script that parses it. The script groups the releases by channel and
 * builds a table row and a chart row for each. Texts from the data are set as text content or
 * attribute values and are not parsed as markup. The page holds its data, styles and script
 * itself, so it loads nothing further.
 */
#include "exshell/reports/ReleasePage.h"

namespace exshell {

namespace {

// Must end directly after the opening tag of the data element, because the JSON follows at once.
// Its JSON type makes the browser keep the content as data and not run it. The style rules go by
// class names that the script in kTail sets, so the two change together. The raw string ends at
// the closing parenthesis followed by its delimiter word and a quote, which the page text must
// therefore not contain.
const char kHead[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Releases</title>
<style>
body { font: 14px sans-serif; margin: 24px; color: #222; background: #fff; }
h1 { font-size: 20px; }
h2 { font-size: 16px; margin-top: 28px; }
table { border-collapse: collapse; }
th, td { padding: 4px 10px; text-align: left; border-bottom: 1px solid #ddd; white-space: nowrap; }
td.n { text-align: right; }
tr.earlier td { color: #777; }
.rollout { font-weight: bold; }
.legend span { display: inline-block; margin-right: 14px; }
.swatch { display: inline-block; width: 10px; height: 10px; margin-right: 4px; }
svg.chart { display: block; margin: 4px 0 12px 0; }
</style>
</head>
<body>
<h1>Releases</h1>
<p class="legend"><span><i class="swatch" style="background:#2a8a3e"></i>installs</span>
<span><i class="swatch" style="background:#c62828"></i>rollbacks</span> (reports received per hour, added up)</p>
<div id="channels"></div>
<script type="application/json" id="data">)page";

// The chart adds counts up over the hours: 2 installs, then 3 in a later hour, plot as 2 and 5.
// Time maps to x from 26 to 494 and the larger total to the height: 0 lies at y 92, the peak at
// 16. The span is at least 3600 seconds and the peak at least 1, so a single hour or a release
// without installs and rollbacks does not divide by zero. The end label adds an hour, since the
// last point covers a whole one. Channels and rows keep the order of the JSON; nothing is sorted
// again here.
const char kTail[] = R"page(</script>
<script>
"use strict";
const data = JSON.parse(document.getElementById("data").textContent);
const svgNs = "http://www.w3.org/2000/svg";
function el(name, attrs, text) {
  const e = document.createElement(name);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function svgEl(name, attrs) {
  const e = document.createElementNS(svgNs, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  return e;
}
function when(seconds) {
  return new Date(seconds * 1000).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC");
}
// Installs and rollbacks of one release over the hours, added up.
// A tree installed by the file reports under its manifest's digest.
function chart(md5, tree) {
  const points = data.timeline.filter(p => p.release === md5 || (tree !== "" && p.release === tree));
  const width = 520, height = 110, pad = 26;
  const svg = svgEl("svg", {width: width, height: height, class: "chart", "data-md5": md5});
  svg.appendChild(svgEl("rect", {x: 0, y: 0, width: width, height: height, fill: "#fafafa", stroke: "#ddd"}));
  if (points.length === 0) {
    const t = svgEl("text", {x: pad, y: height / 2, fill: "#777"});
    t.textContent = "no reports";
    svg.appendChild(t);
    return svg;
  }
  const hours = [...new Set(points.map(p => p.hour))].sort((a, b) => a - b);
  const first = hours[0], last = hours[hours.length - 1];
  const span = Math.max(last - first, 3600);
  const lines = {installed: {color: "#2a8a3e", total: 0, pts: []}, rolled_back: {color: "#c62828", total: 0, pts: []}};
  for (const h of hours) {
    for (const k in lines) {
      for (const p of points) if (p.hour === h && p.outcome === k) lines[k].total += p.count;
      lines[k].pts.push([h, lines[k].total]);
    }
  }
  const top = Math.max(1, lines.installed.total, lines.rolled_back.total);
  const x = h => pad + (h - first) / span * (width - 2 * pad);
  const y = n => height - pad + 8 - n / top * (height - pad - 8);
  for (const k in lines) {
    const line = lines[k];
    const d = line.pts.map(([h, n]) => x(h).toFixed(1) + "," + y(n).toFixed(1)).join(" ");
    svg.appendChild(svgEl("polyline", {points: d, fill: "none", stroke: line.color, "stroke-width": 2,
                                       class: "line-" + k}));
    for (const [h, n] of line.pts) svg.appendChild(svgEl("circle", {cx: x(h), cy: y(n), r: 3, fill: line.color}));
  }
  const axis = svgEl("text", {x: pad, y: height - 4, fill: "#555", "font-size": 11});
  axis.textContent = when(first) + "  to  " + when(last + 3600);
  svg.appendChild(axis);
  const peak = svgEl("text", {x: 4, y: 16, fill: "#555", "font-size": 11});
  peak.textContent = String(top);
  svg.appendChild(peak);
  return svg;
}
const byChannel = new Map();
for (const r of data.releases) {
  if (!byChannel.has(r.channel)) byChannel.set(r.channel, []);
  byChannel.get(r.channel).push(r);
}
const root = document.getElementById("channels");
if (data.releases.length === 0) root.appendChild(el("p", {}, "No releases found in the served folder."));
for (const [channel, releases] of byChannel) {
  const section = el("section", {class: "channel", "data-channel": channel});
  section.appendChild(el("h2", {}, channel === "" ? "Releases (no channels)" : "Channel " + channel));
  const table = el("table");
  const head = el("tr");
  for (const h of ["version", "serial", "published", "rollout", "shells", "md5", "installs", "rollbacks", "refusals"])
    head.appendChild(el("th", {}, h));
  table.appendChild(head);
  for (const r of releases) {
    const row = el("tr", {class: r.current ? "release current" : "release earlier", "data-md5": r.md5});
    row.appendChild(el("td", {}, r.version));
    row.appendChild(el("td", {}, r.serial === null ? "" : String(r.serial)));
    row.appendChild(el("td", {}, when(r.time)));
    row.appendChild(el("td", {class: "rollout"},
                       r.current ? (r.rollout === null ? "full release" : r.rollout + " %") : "earlier"));
    row.appendChild(el("td", {class: "shells"}, !r.current ? "" : r.min_shell > 0 ? "level " + r.min_shell + " and up" : "all"));
    row.appendChild(el("td", {}, r.md5.slice(0, 12)));
    row.appendChild(el("td", {class: "n installs"}, String(r.installs)));
    row.appendChild(el("td", {class: "n rollbacks"}, String(r.rollbacks)));
    row.appendChild(el("td", {class: "n refusals"}, String(r.refusals)));
    table.appendChild(row);
    const chartRow = el("tr");
    const cell = el("td", {colspan: 9});
    cell.appendChild(chart(r.md5, r.files_sha256));
    chartRow.appendChild(cell);
    table.appendChild(chartRow);
  }
  section.appendChild(table);
  root.appendChild(section);
}
</script>
</body>
</html>
)page";

}  // namespace

// The argument must be valid JSON in the shape ReleasesJson writes. It is not checked here; text
// that does not parse stops the script at its first step and leaves the page without tables.
std::string ReleasePage(const std::string& releasesJson) {
    std::string page = kHead;
    // Inside a script element, "<" of the data's texts must not end it; in JSON it only occurs
    // within strings, where its escape means the same.
    for (char c : releasesJson) {
        // A version text such as "a<b" is written with the six-character escape in place of the
        // sign, and JSON.parse turns it back, so the table shows "a<b" again. Escaping the one
        // sign is enough, because a closing tag cannot begin without it.
        if (c == '<')
            page += "\\u003c";
        else
            page += c;
    }
    // Added without escaping, as its first characters are the real closing tag of the data
    // element.
    page += kTail;
    return page;
}

}  // namespace exshell
