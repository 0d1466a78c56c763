// The faults a person sees in a page laid out in a long (or a CJK)
// language: a word broken between two lines, text cut off or sticking out of
// its box, a label that ended up on another line than its box, a strip that
// wrapped to a second row, a box too narrow for its value.
//
// A plain script, not a module, so that the Chromium tests (page.evaluate)
// and the WebKitGTK look tests (evaluate_script) run the same measure.
// window.quillboxLayoutFaults(options) returns a list of texts, empty when
// the page reads well. Options (all optional):
//   skip:   selector of elements holding the user's own data, not measured
//   whole:  selector of boxes whose value must show in full
//   pairs:  [{ within, label, box }]: in each element matching `within`,
//           each `box` sits on the line of its label (the nearest element
//           before it matching `label`), or right under the label
//   oneRow: selector of strips whose items must stay on one row
//   noSideScroll: selector of elements that must not scroll sideways
//   root:   selector of the part of the page to measure (the whole body)
window.quillboxLayoutFaults = function (options) {
  'use strict';
  var opts = options || {};
  var faults = [];
  var TOLERANCE = 1;

  function shown(element) {
    if (!element || !element.getClientRects().length) return false;
    var style = getComputedStyle(element);
    return style.visibility !== 'hidden' && style.display !== 'none';
  }
  function name(element) {
    var text = element.localName;
    if (element.id) text += '#' + element.id;
    var data = Array.prototype.filter.call(element.attributes, function (a) { return a.name.indexOf('data-') === 0; });
    if (data.length) text += '[' + data[0].name + '="' + data[0].value + '"]';
    else if (element.className && typeof element.className === 'string') text += '.' + element.className.split(' ')[0];
    return text;
  }
  function snippet(text) {
    var clean = text.replace(/\s+/g, ' ').trim();
    return clean.length > 40 ? clean.slice(0, 40) + '...' : clean;
  }
  // Above and below, a text's box is its font's full height, which a tight
  // line height lets reach past its element without any glyph being cut:
  // a quarter of the font size passes there.
  function inside(inner, outer, fontSize) {
    var slack = TOLERANCE + (fontSize || 0) / 4;
    return inner.left >= outer.left - TOLERANCE && inner.right <= outer.right + TOLERANCE &&
      inner.top >= outer.top - slack && inner.bottom <= outer.bottom + slack;
  }

  // Where a line may end between two characters without breaking a word:
  // at spaces and after dashes and slashes, and anywhere between Chinese or
  // Japanese characters. Korean words are kept whole, as Korean is written.
  var SPACE = /\s/;
  var AFTER = /[-\u2010\u2013\u2014/\u3001\u3002\uff0c\uff1a\uff1b\uff01\uff1f\uff09\u300d\u300f)]/;
  var BEFORE = /[(\uff08\u300c\u300e]/;
  var IDEOGRAPHIC = /[\u2e80-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/;
  function breakable(before, after) {
    return SPACE.test(before) || SPACE.test(after) || AFTER.test(before) || BEFORE.test(after) ||
      IDEOGRAPHIC.test(before) || IDEOGRAPHIC.test(after);
  }

  function checkBreaks(node) {
    var range = document.createRange();
    var offset = 0;
    var previous = null;
    var spaceBetween = false;
    Array.from(node.data).forEach(function (character) {
      range.setStart(node, offset);
      range.setEnd(node, offset + character.length);
      offset += character.length;
      var rects = range.getClientRects();
      var rect = rects.length ? rects[rects.length - 1] : null;
      if (!rect || (rect.width === 0 && SPACE.test(character))) {
        spaceBetween = true;
        return;
      }
      if (previous && rect.top > previous.rect.top + previous.rect.height / 2 &&
          !spaceBetween && !breakable(previous.character, character)) {
        faults.push('broken word: "' + previous.character + '|' + character + '" in "' + snippet(node.data) +
          '" (' + name(node.parentElement) + ')');
      }
      previous = { character: character, rect: rect };
      spaceBetween = SPACE.test(character);
    });
  }

  // The box the text must stay in: its nearest block-level element, and
  // every ancestor that clips without scrolling.
  function checkContainment(node) {
    var range = document.createRange();
    range.selectNodeContents(node);
    var text = range.getBoundingClientRect();
    if (text.width === 0 && text.height === 0) return;
    var fontSize = parseFloat(getComputedStyle(node.parentElement).fontSize);
    var element = node.parentElement;
    while (element && getComputedStyle(element).display.indexOf('inline') === 0 &&
           element.localName !== 'button') {
      element = element.parentElement;
    }
    if (element && !inside(text, element.getBoundingClientRect(), fontSize)) {
      faults.push('sticks out: "' + snippet(node.data) + '" of ' + name(element));
    }
    for (var clip = node.parentElement; clip && clip !== document.documentElement; clip = clip.parentElement) {
      var style = getComputedStyle(clip);
      // What a scrolling box holds can be scrolled to.
      if ([style.overflowX, style.overflowY].some(function (v) { return v === 'auto' || v === 'scroll'; })) break;
      var clips = [style.overflowX, style.overflowY].some(function (v) { return v === 'hidden' || v === 'clip'; });
      if (clips && !inside(text, clip.getBoundingClientRect(), fontSize)) {
        faults.push('cut off: "' + snippet(node.data) + '" by ' + name(clip));
        break;
      }
      if (style.textOverflow === 'ellipsis' && clip.scrollWidth > clip.clientWidth + TOLERANCE) {
        faults.push('cut off: "' + snippet(node.data) + '" by the ellipsis of ' + name(clip));
        break;
      }
    }
  }

  var root = opts.root ? document.querySelector(opts.root) : document.body;
  var within = function (selector) {
    return Array.prototype.filter.call(document.querySelectorAll(selector), function (e) { return root.contains(e); });
  };
  var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (var node = walker.nextNode(); node; node = walker.nextNode()) {
    var parent = node.parentElement;
    if (!node.data.trim() || !parent || parent.closest('script, style, select, textarea')) continue;
    if (opts.skip && parent.closest(opts.skip)) continue;
    if (!shown(parent)) continue;
    checkBreaks(node);
    checkContainment(node);
  }

  if (opts.whole) {
    within(opts.whole).forEach(function (box) {
      if (shown(box) && box.scrollWidth > box.clientWidth + TOLERANCE) {
        faults.push('value cut off: "' + box.value + '" in ' + name(box));
      }
    });
  }

  function labelOf(box, group, selector) {
    for (var element = box; element && element !== group; element = element.parentElement) {
      for (var before = element.previousElementSibling; before; before = before.previousElementSibling) {
        if (before.matches(selector)) return before;
      }
    }
    return null;
  }

  (opts.pairs || []).forEach(function (pair) {
    within(pair.within).forEach(function (group) {
      group.querySelectorAll(pair.box).forEach(function (box) {
        var label = labelOf(box, group, pair.label);
        if (!shown(label) || !shown(box) || !label.textContent.trim()) return;
        var lines = label.getClientRects();
        var first = lines[0];
        var last = lines[lines.length - 1];
        var place = box.getBoundingClientRect();
        var sameLine = place.top < last.bottom && place.bottom > last.top && place.left >= last.right - TOLERANCE;
        var below = place.top >= last.bottom - TOLERANCE && place.top - last.bottom <= 16 &&
          Math.abs(place.left - first.left) <= 4;
        if (!sameLine && !below) {
          faults.push('label apart from its box: "' + snippet(label.textContent) + '" (' + name(box) + ')');
        }
      });
    });
  });

  if (opts.oneRow) {
    within(opts.oneRow).forEach(function (strip) {
      var boxes = Array.prototype.filter.call(strip.children, shown).map(function (item) {
        return item.getBoundingClientRect();
      });
      var apart = boxes.some(function (box) { return box.top >= boxes[0].bottom || box.bottom <= boxes[0].top; });
      if (apart) faults.push('wraps to a second row: ' + name(strip));
      var style = getComputedStyle(strip);
      var frame = strip.getBoundingClientRect();
      var left = frame.left + parseFloat(style.paddingLeft) - TOLERANCE;
      var right = frame.right - parseFloat(style.paddingRight) + TOLERANCE;
      if (boxes.some(function (box) { return box.left < left || box.right > right; })) {
        faults.push('runs past the end of ' + name(strip));
      }
    });
  }

  if (opts.noSideScroll) {
    within(opts.noSideScroll).forEach(function (element) {
      if (element.scrollWidth > element.clientWidth + TOLERANCE) faults.push('scrolls sideways: ' + name(element));
    });
  }
  return faults;
};
