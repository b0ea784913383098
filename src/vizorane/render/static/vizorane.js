/* vizorane front end: turns stored chart options into ECharts options and draws them.
 * The same preparation runs in the browser and in the image export, so both show the
 * same picture. */
(function (root) {
  "use strict";

  var vz = (root.vizorane = root.vizorane || {});
  // Keys that describe the page, not the chart.
  var PAGE_KEYS = ["chart_id", "figsize", "style", "auto_size", "link_id", "event"];
  // Keys that callers read from series but ECharts does not know.
  var SERIES_KEYS = ["x_value", "y_lim"];
  var DEFAULT_WIDTH = 600;
  var DEFAULT_HEIGHT = 600;

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function asList(value) {
    if (value === null || value === undefined) return [];
    return Array.isArray(value) ? value : [value];
  }

  function formatValue(value, digits) {
    if (Array.isArray(value)) {
      return value.map(function (item) { return formatValue(item, digits); }).join(", ");
    }
    if (typeof value === "number") return isFinite(value) ? value.toFixed(digits) : "-";
    return value === null || value === undefined ? "-" : String(value);
  }

  function precisionToFormatter(tooltip) {
    if (!isObject(tooltip) || typeof tooltip.precision !== "number") return;
    var digits = tooltip.precision;
    delete tooltip.precision;
    tooltip.valueFormatter = function (value) { return formatValue(value, digits); };
  }

  function labelPrecision(label) {
    if (!isObject(label) || typeof label.precision !== "number") return;
    var digits = label.precision;
    delete label.precision;
    label.formatter = function (params) {
      var value = params.value;
      if (Array.isArray(value)) value = value[value.length - 1];
      return formatValue(value, digits);
    };
  }

  function prepareAxis(axis, vertical) {
    if (!isObject(axis)) return;
    var label = axis.axisLabel;
    if (isObject(label) && isObject(label.formatter_func)) {
      var source = label.formatter_func;
      delete label.formatter_func;
      try {
        label.formatter = new Function(source.arguments || "value,index", source.body || "");
      } catch (error) {
        if (root.console) root.console.warn("vizorane: bad axis formatter", error);
      }
    }
    if (axis.nameGap === "auto") {
      // ECharts moves a name that would overlap the labels; this only sets the spacing.
      axis.nameGap = vertical ? 15 : 20;
    }
    if (axis.nameLocation === "middle" && vertical && axis.nameRotate === undefined) {
      axis.nameRotate = 90;
    }
  }

  function prepareLegend(option) {
    var legend = option.legend;
    if (!isObject(legend)) return;
    legend.type = legend.type || "scroll";
    var hasTitle = legend.title !== undefined && legend.title !== null;
    var heading = hasTitle ? String(legend.title) : null;
    delete legend.title;
    var titleRoom = isObject(option.title) ? 30 : 5;
    if (hasTitle) {
      if (legend.orient === undefined) legend.orient = "vertical";
      if (legend.right === undefined && legend.left === undefined) legend.right = 10;
      if (legend.top === undefined) legend.top = titleRoom + 22;
      if (legend.show) {
        option.graphic = asList(option.graphic).concat([{
          type: "text", right: 10, top: titleRoom,
          style: { text: heading, fontWeight: "bold", fontSize: 12, fill: "#333" }
        }]);
      }
    } else if (legend.top === undefined) {
      legend.top = titleRoom;
    }
  }

  // ECharts 6 keeps labels and axis names inside the canvas by itself ("outer bounds");
  // the older containLabel would leave axis names out, so it only decides whether that
  // adjustment happens.
  function prepareGrid(grid) {
    if (!isObject(grid) || grid.containLabel === undefined) return;
    if (grid.containLabel === false && grid.outerBoundsMode === undefined) grid.outerBoundsMode = "none";
    delete grid.containLabel;
  }

  function placeTrees(option) {
    var grid = option.grid;
    var trees = asList(option.series).filter(function (item) { return isObject(item) && item.type === "tree"; });
    if (!isObject(grid) || trees.length !== 1) return;
    ["left", "right", "top", "bottom"].forEach(function (side) {
      if (trees[0][side] === undefined && grid[side] !== undefined) trees[0][side] = grid[side];
    });
  }

  /* Reference lines (mark lines at a number) sit inside the drawn range: each one adds an
   * invisible point at its value to the axis it is drawn on, so that the axis's own extent,
   * nicely rounded as ever, reaches it. The point has no size, tooltip, legend or events.
   * A horizontal line's value is written above its right end, inside the grid: ECharts
   * writes it after the end, past the picture's edge where the grid reaches it. */
  function includeReferenceLines(option) {
    var extra = [];
    asList(option.series).forEach(function (series) {
      if (!isObject(series) || !isObject(series.markLine)) return;
      asList(series.markLine.data).forEach(function (item) {
        if (!isObject(item)) return;
        if (item.yAxis !== undefined && item.label === undefined) item.label = { position: "insideEndTop" };
        ["xAxis", "yAxis"].forEach(function (key) {
          var value = item[key];
          var axis = asList(option[key])[series[key + "Index"] || 0];
          if (typeof value !== "number" || !isFinite(value) || !isObject(axis) || axis.type === "category") return;
          extra.push({
            type: "scatter", xAxisIndex: series.xAxisIndex || 0, yAxisIndex: series.yAxisIndex || 0,
            data: [key === "xAxis" ? [value, "-"] : ["-", value]], symbolSize: 0, silent: true,
            tooltip: { show: false }, legendHoverLink: false, animation: false
          });
        });
      });
    });
    if (extra.length) option.series = asList(option.series).concat(extra);
  }

  vz.needsGL = function (option) {
    if (!isObject(option)) return false;
    if (option.grid3D !== undefined) return true;
    return asList(option.series).some(function (item) {
      return isObject(item) && typeof item.type === "string" && /3D$/.test(item.type);
    });
  };

  /* Stored options (plain JSON) to ECharts options. Works on a copy. */
  vz.prepare = function (stored) {
    var option = JSON.parse(JSON.stringify(stored));
    PAGE_KEYS.forEach(function (key) { delete option[key]; });
    if (option.visualMap === null || option.visualMap === undefined) delete option.visualMap;
    if (isObject(option.toolbox)) delete option.toolbox.popup;
    precisionToFormatter(option.tooltip);
    asList(option.series).forEach(function (series) {
      if (!isObject(series)) return;
      SERIES_KEYS.forEach(function (key) { delete series[key]; });
      precisionToFormatter(series.tooltip);
      labelPrecision(series.label);
    });
    ["xAxis", "xAxis3D", "zAxis3D"].forEach(function (key) {
      asList(option[key]).forEach(function (axis) { prepareAxis(axis, false); });
    });
    ["yAxis", "yAxis3D"].forEach(function (key) {
      asList(option[key]).forEach(function (axis) { prepareAxis(axis, key === "yAxis"); });
    });
    asList(option.grid).forEach(prepareGrid);
    includeReferenceLines(option);
    prepareLegend(option);
    placeTrees(option);
    return option;
  };

  // Room beside a grid for the slider of a named axis: its 14 px, its 4 px from the edge and a gap.
  var SLIDER_ROOM = 26;
  // Pixels above the grids of a chart titled at its top: the title's line, and the names and
  // reference-line labels that stand above a grid.
  var TITLE_ROOM = 60;
  // Pixels more for a horizontal colour scale under the title: its bar and the values under it.
  var SCALE_BAND = 45;

  /* The grids of a chart titled at its top start at least TITLE_ROOM pixels down, in pixels
   * rather than the share of the chart they were given (a small chart's share leaves the
   * title on its labels), and also when the title came after the chart was laid out; a
   * horizontal colour scale, which lies under the title, adds SCALE_BAND pixels to that room.
   * Returns the grids moved. */
  function fitTitleRoom(chart, option) {
    var title = asList(option.title)[0];
    var titled = isObject(title) && title.text && (title.top === undefined || title.top === 0 || title.top === "top");
    var scale = asList(option.visualMap)[0];
    var band = isObject(scale) && scale.show !== false && scale.orient === "horizontal" ? SCALE_BAND : 0;
    if (!titled && !band) return [];
    var room = TITLE_ROOM + band;
    var model = chart.getModel();
    var grids = asList(option.grid);
    var moved = [];
    var updates = grids.map(function (grid, index) {
      var component = model && model.getComponent("grid", index);
      var system = component && component.coordinateSystem;
      if (!isObject(grid) || !system || typeof system.getRect !== "function") return {};
      var rect = system.getRect();
      if (rect.y >= room - 1 || rect.y + rect.height <= room) return {};
      moved.push(index);
      return { top: room };
    });
    if (moved.length) chart.setOption({ grid: Array.isArray(option.grid) ? updates : updates[0] });
    return moved;
  }

  /* Named category axes (features, pairs, segments, models) draw every name and carry a
   * slider (dataZoom) over their categories. Once a chart is laid out, each slider's window is
   * fitted to its axis as drawn: as many names as fit, a line and a quarter apart on a vertical
   * axis and a line and a half on a horizontal one (whose names are then turned as far as they
   * need), counted from the top of a vertical axis and from the left of a horizontal one. The slider shows, with room made for it
   * beside the grids it runs along, only when some names are left out. Returns the fitted
   * grids, and the horizontal axes fitted and those given a slider. */
  function fitCategoryWindows(chart, option, measure) {
    var fitted = { grids: [], sliders: {}, named: {} };
    var zooms = asList(option.dataZoom);
    if (!zooms.some(function (zoom) { return isObject(zoom) && zoom.type === "slider"; })) return fitted;
    var model = chart.getModel();
    var grids = asList(option.grid);
    var gridUpdates = grids.map(function () { return {}; });
    var rightSlider = false;
    var updates = zooms.map(function (zoom) {
      if (!isObject(zoom) || (zoom.type !== "slider" && zoom.type !== "inside")) return {};
      var key = zoom.yAxisIndex !== undefined ? "yAxis" : "xAxis";
      var indices = asList(zoom[key + "Index"]);
      var axes = indices.map(function (index) { return asList(option[key])[index]; });
      var axis = axes[0];
      if (!isObject(axis) || axis.type !== "category" || !Array.isArray(axis.data) || !axis.data.length) return {};
      var rects = axes.map(function (item) {
        var gridIndex = (isObject(item) && item.gridIndex) || 0;
        var grid = model && model.getComponent("grid", gridIndex);
        var system = grid && grid.coordinateSystem;
        return system && typeof system.getRect === "function" ? { index: gridIndex, rect: system.getRect() } : null;
      }).filter(Boolean);
      if (!rects.length) return {};
      var vertical = key === "yAxis";
      var label = isObject(axis.axisLabel) ? axis.axisLabel : {};
      var size = typeof label.fontSize === "number" ? label.fontSize : 12;
      // Lines of names one above the other keep a quarter line between them; names along a
      // horizontal axis may be turned up to upright (fitRotatedLabels turns them as far as
      // they need), where they keep the line and a half that turned names need.
      var pitch = vertical ? size * 1.25 : size * 1.5 + 2;
      var count = axis.data.length;
      var length = vertical ? rects[0].rect.height : rects[0].rect.width;
      var shown = Math.max(1, Math.floor(length / pitch));
      rects.forEach(function (item) { if (fitted.grids.indexOf(item.index) < 0) fitted.grids.push(item.index); });
      if (!vertical) indices.forEach(function (index) { fitted.named[index] = true; });
      // The wheel moves the window only while some names are left out (else it scrolls the page).
      if (shown >= count) return zoom.type === "inside" ? { disabled: true, startValue: 0, endValue: count - 1 }
        : { show: false, startValue: 0, endValue: count - 1 };
      var start = vertical ? count - shown : 0;
      if (zoom.type === "inside") return { disabled: false, startValue: start, endValue: start + shown - 1 };
      // The slider runs along the grids at the edge it stands by: the right, or the bottom.
      var edge = Math.max.apply(null, rects.map(function (item) {
        return vertical ? item.rect.x + item.rect.width : item.rect.y + item.rect.height;
      }));
      rects.forEach(function (item) {
        var rect = item.rect;
        if ((vertical ? rect.x + rect.width : rect.y + rect.height) < edge - 1) return;
        if (vertical) gridUpdates[item.index].right = chart.getWidth() - rect.x - rect.width + SLIDER_ROOM;
        else gridUpdates[item.index].bottom = chart.getHeight() - rect.y - rect.height + SLIDER_ROOM;
      });
      if (!vertical) indices.forEach(function (index) { fitted.sliders[index] = true; });
      else rightSlider = true;
      return { show: true, startValue: start, endValue: start + shown - 1 };
    });
    var change = { dataZoom: updates };
    // A colour scale at the right edge makes way for a slider there, into the room made beside the grid.
    var scale = asList(option.visualMap)[0];
    if (rightSlider && isObject(scale) && scale.show !== false && typeof scale.right === "number") {
      change.visualMap = { right: scale.right + SLIDER_ROOM };
    }
    if (grids.length) change.grid = Array.isArray(option.grid) ? gridUpdates : gridUpdates[0];
    chart.setOption(change);
    return fitted;
  }

  /* Rotated category labels that overlap neither each other nor the axis name. Once a chart
   * is laid out, each horizontal category axis whose labels are rotated gets the smallest
   * rotation, from the one asked for up to upright, at which neighbouring labels clear each
   * other (their distance across the text is the band width times the sine of the angle);
   * every k-th label when even upright ones would touch; an axis-name gap below the lowest
   * reach of the rotated labels; and below its grid, room for both, in pixels (rather than
   * the share of the chart the grid was given). ``measure(text, font)`` gives a text's
   * width. The options given are those first set, so a chart fitted again (after a resize)
   * starts from what was asked for. The room under a title and the windows of named axes are
   * fitted first, so that the labels are fitted to the names shown; the names of parallel
   * axes are fitted by the same rule (fitParallelNames). Returns the grids of the fitted
   * axes. */
  vz.fitRotatedLabels = function (chart, option, measure) {
    fitParallelNames(chart, option, measure);
    var titled = fitTitleRoom(chart, option);
    var windows = fitCategoryWindows(chart, option, measure);
    titled.forEach(function (index) { if (windows.grids.indexOf(index) < 0) windows.grids.push(index); });
    var height = chart.getHeight();
    var grids = asList(option.grid);
    var gridUpdates = grids.map(function () { return {}; });
    var fittedGrids = [];
    var updates = asList(option.xAxis).map(function (axis, index) {
      var label = isObject(axis) ? axis.axisLabel : null;
      var rotated = isObject(label) && typeof label.rotate === "number";
      if (!isObject(label) || !(rotated || windows.named[index]) || axis.type !== "category" ||
          axis.show === false || !Array.isArray(axis.data) || !axis.data.length) return {};
      var size = typeof label.fontSize === "number" ? label.fontSize : 12;
      var font = size + "px sans-serif";
      var clearance = textClearance(size);
      var band = Infinity;
      if (axis.data.length > 1) {
        band = Math.abs(chart.convertToPixel({ xAxisIndex: index }, 1) -
                        chart.convertToPixel({ xAxisIndex: index }, 0));
      }
      var asked = rotated ? Math.abs(label.rotate) : 0;
      var angle = turnFor(band, clearance, asked, asked ? null : widestOf(axis.data, 0, measure, font));
      var every = band >= clearance ? 0 : Math.ceil(clearance / band) - 1;
      angle = turnWithinChart(chart, index, axis.data, every, angle, rotated && label.rotate < 0 ? -1 : 1,
                              measure, font, size);
      var widest = widestOf(axis.data, every, measure, font);
      var radians = angle * Math.PI / 180;
      var margin = typeof label.margin === "number" ? label.margin : 8;
      var below = widest * Math.sin(radians) + size * 1.25 * Math.cos(radians) + margin;
      var interval = every || (label.interval === undefined ? "auto" : label.interval);
      var update = { axisLabel: { rotate: (rotated && label.rotate < 0 ? -1 : 1) * angle, interval: interval } };
      if (axis.name !== undefined && axis.name !== null && axis.name !== "") {
        // The name is centred on its gap: half its height more keeps it clear of the labels.
        update.nameGap = Math.max(typeof axis.nameGap === "number" ? axis.nameGap : 0, Math.ceil(below + size + 4));
        below = update.nameGap + size;
      }
      var gridIndex = axis.gridIndex || 0;
      var grid = grids[gridIndex];
      if (isObject(grid)) {
        var given = inPixels(grid.bottom, height);
        var room = Math.ceil(below + 4) + (windows.sliders[index] ? SLIDER_ROOM : 0);
        if (!(given >= room)) gridUpdates[gridIndex].bottom = Math.max(room, gridUpdates[gridIndex].bottom || 0);
        fittedGrids.push(gridIndex);
      }
      return update;
    });
    keepRowsAligned(grids, gridUpdates, fittedGrids);
    var change = { xAxis: updates };
    if (fittedGrids.length) change.grid = Array.isArray(option.grid) ? gridUpdates : gridUpdates[0];
    if (updates.some(function (update) { return update.axisLabel; })) chart.setOption(change);
    windows.grids.forEach(function (index) { if (fittedGrids.indexOf(index) < 0) fittedGrids.push(index); });
    return fittedGrids;
  };

  /* Panels side by side (grids given the same top and bottom) keep one plot height: the room
   * that one grid's labels need below it is made below the others too, so that a scale they
   * share reads across them at the same height. */
  function keepRowsAligned(grids, gridUpdates, fittedGrids) {
    if (grids.length < 2) return;
    grids.forEach(function (grid, index) {
      var bottom = gridUpdates[index].bottom;
      if (!isObject(grid) || bottom === undefined) return;
      grids.forEach(function (other, position) {
        if (position === index || !isObject(other) || other.top !== grid.top || other.bottom !== grid.bottom) return;
        if (gridUpdates[position].bottom >= bottom) return;
        gridUpdates[position].bottom = bottom;
        if (fittedGrids.indexOf(position) < 0) fittedGrids.push(position);
      });
    });
  }

  /* Pixels between the baselines of neighbouring texts of ``size`` pixels that clear each
   * other: a line and a half. */
  function textClearance(size) {
    return size * 1.5 + 2;
  }

  /* The smallest turn in degrees, from ``asked`` up to upright, at which texts ``band`` pixels
   * apart clear each other (their distance across the text is the band times the sine of the
   * turn); none when nothing was asked and, side by side, the widest (``flatWidth``) fits. */
  function turnFor(band, clearance, asked, flatWidth) {
    var needed = band > clearance ? Math.asin(clearance / band) * 180 / Math.PI : 90;
    if (!asked && band >= flatWidth + 8) needed = 0;
    return Math.min(90, Math.max(asked, Math.ceil(needed / 5) * 5));
  }

  /* The smallest turn in degrees, from ``angle`` up to upright, at which the turned labels of
   * the horizontal category axis ``index`` (every ``every``+1-th of ``data``) stay within the
   * chart: a label ends at its tick, so a long one turned a little reaches past the chart's
   * left edge (right edge, for a clockwise ``sign`` of -1) and is cut there. */
  function turnWithinChart(chart, index, data, every, angle, sign, measure, font, size) {
    if (!angle) return angle;
    var width = chart.getWidth();
    var labels = [];
    data.forEach(function (item, position) {
      if (position % (every + 1)) return;
      var x = chart.convertToPixel({ xAxisIndex: index }, position);
      // A label outside the window of a scrolled axis is not drawn.
      if (!(x >= 0 && x <= width)) return;
      var text = isObject(item) ? item.value : item;
      labels.push({ x: x, width: measure(text === null || text === undefined ? "" : String(text), font).width });
    });
    for (; angle < 90; angle += 5) {
      var radians = angle * Math.PI / 180;
      var within = labels.every(function (label) {
        var reach = label.width * Math.cos(radians) + size * Math.sin(radians) / 2;
        return sign > 0 ? label.x - reach >= 0 : label.x + reach <= width;
      });
      if (within) return angle;
    }
    return 90;
  }

  /* A margin (pixels, "N%" of ``total`` or "Npx") in pixels. */
  function inPixels(value, total) {
    if (typeof value === "number") return value;
    return typeof value === "string" && /%$/.test(value) ? parseFloat(value) * total / 100 : parseFloat(value);
  }

  /* Names of parallel axes that read whole. ECharts cuts each name to the distance between
   * neighbouring axes; once a chart is laid out, the names of a row of axes that do not fit
   * side by side are turned as rotated category labels are (from the turn asked for up to
   * upright, until neighbours clear each other), drawn whole, and the axes start lower by
   * the height the turned names gain. Fitted from the options first set, so a chart fitted
   * again (after a resize) starts from what was asked for. */
  function fitParallelNames(chart, option, measure) {
    var axes = asList(option.parallelAxis);
    if (!axes.length) return;
    var model = chart.getModel();
    var drawn = chart.getOption();
    var drawnAxes = asList(drawn.parallelAxis);
    var drawnParallels = asList(drawn.parallel);
    var height = chart.getHeight();
    var changed = false;
    var axisUpdates = axes.map(function () { return {}; });
    var updates = asList(option.parallel).map(function (parallel, index) {
      var component = model && model.getComponent("parallel", index);
      var system = component && component.coordinateSystem;
      var mine = [];
      axes.forEach(function (axis, position) {
        if (isObject(axis) && (axis.parallelIndex || 0) === index && axis.name) mine.push(position);
      });
      if (!isObject(parallel) || !system || typeof system.getRect !== "function" || mine.length < 2 ||
          component.get("layout") === "vertical" || component.get("axisExpandable")) return {};
      var size = 12;
      mine.forEach(function (position) {
        var style = axes[position].nameTextStyle;
        if (isObject(style) && typeof style.fontSize === "number") size = Math.max(size, style.fontSize);
      });
      var font = size + "px sans-serif";
      var widest = Math.max.apply(null, mine.map(function (position) {
        return measure(String(axes[position].name), font).width;
      }));
      var asked = Math.abs(axes[mine[0]].nameRotate || 0);
      var band = system.getRect().width / (mine.length - 1);
      var angle = turnFor(band, textClearance(size), asked, widest);
      var radians = angle * Math.PI / 180;
      // ECharts starts the axes 60 pixels down unless told otherwise.
      var top = inPixels(parallel.top === undefined ? 60 : parallel.top, height);
      // A name is centred on the line it starts from; turned, it rises by its width's share.
      if (angle !== asked && isFinite(top)) {
        top += Math.max(0, Math.ceil(widest * Math.sin(radians) + size / 2 * Math.cos(radians) - size / 2));
      }
      mine.forEach(function (position) {
        var axis = axes[position];
        var turned = angle !== asked;
        var update = {
          nameRotate: turned ? angle : (axis.nameRotate === undefined ? null : axis.nameRotate),
          nameTruncate: { maxWidth: turned ? Math.ceil(widest) + 1 : (isObject(axis.nameTruncate) &&
            axis.nameTruncate.maxWidth !== undefined ? axis.nameTruncate.maxWidth : null) }
        };
        var now = drawnAxes[position] || {};
        if ((now.nameRotate || 0) !== (update.nameRotate || 0) ||
            ((now.nameTruncate || {}).maxWidth || null) !== update.nameTruncate.maxWidth) changed = true;
        axisUpdates[position] = update;
      });
      if (!isFinite(top)) return {};
      if (inPixels((drawnParallels[index] || {}).top, height) !== top) changed = true;
      return { top: top };
    });
    if (changed) chart.setOption({ parallelAxis: axisUpdates, parallel: updates });
  }

  /* The width of the widest of every (every + 1)-th category label. */
  function widestOf(data, every, measure, font) {
    var widest = 0;
    data.forEach(function (item, position) {
      if (position % (every + 1)) return;
      var text = isObject(item) ? item.value : item;
      widest = Math.max(widest, measure(text === null || text === undefined ? "" : String(text), font).width);
    });
    return widest;
  }

  /* How many pixels the fitted grids lack to be drawn at least 60 pixels high, and below the
   * top they were given (ECharts draws a grid squeezed between its margins higher up, over the
   * panel above it); 0 when none lacks any. */
  function shortfall(chart, fittedGrids) {
    var model = chart.getModel();
    var given = asList(chart.getOption().grid);
    var height = chart.getHeight();
    var lacking = 0;
    fittedGrids.forEach(function (index) {
      var grid = model && model.getComponent("grid", index);
      var system = grid && grid.coordinateSystem;
      if (!system || typeof system.getRect !== "function") return;
      var rect = system.getRect();
      lacking = Math.max(lacking, 60 - rect.height);
      var top = isObject(given[index]) ? given[index].top : undefined;
      top = typeof top === "number" ? top : (typeof top === "string" && /%$/.test(top) ? parseFloat(top) * height / 100 : NaN);
      if (isFinite(top)) lacking = Math.max(lacking, top - rect.y);
    });
    return lacking;
  }

  function canvasMeasure() {
    var context = root.document.createElement("canvas").getContext("2d");
    return function (text, font) {
      context.font = font;
      return context.measureText(text);
    };
  }

  /* ---------------------------------------------------------------- browser */

  function cssSize(value, fallback) {
    if (typeof value === "number" && isFinite(value)) return value + "px";
    if (typeof value === "string" && value) return value;
    return fallback + "px";
  }

  function cssName(key) {
    return String(key).replace(/[A-Z]/g, function (letter) { return "-" + letter.toLowerCase(); });
  }

  // The libraries the page may lack: how to tell that one runs, and what marks it as run.
  var LIBRARIES = {
    "echarts": { loaded: function () { return Boolean(root.echarts); }, flag: "" },
    "echarts-gl": { loaded: function () { return Boolean(root.__vizoraneGL); }, flag: "window.__vizoraneGL=true;" }
  };

  function runSource(text, flag) {
    var doc = root.document;
    var script = doc.createElement("script");
    // Hiding define/exports/module keeps the library from registering as an AMD or
    // CommonJS module (the classic notebook loads RequireJS), so it sets window.echarts.
    script.text = "(function(define,exports,module){\n" + text + "\n" + flag + "}).call(window);";
    (doc.head || doc.documentElement).appendChild(script);
    script.parentNode.removeChild(script);
  }

  /* Run a library from its text, unless the page already has it (ECharts GL only once
   * ECharts runs). */
  vz.runLibraryText = function (name, text) {
    var library = LIBRARIES[name];
    if (!library || !text || library.loaded() || (name === "echarts-gl" && !root.echarts)) return;
    runSource(text, library.flag);
  };

  /* Run a library carried as inert text by some output of the page (any copy will do),
   * unless the page already has it. */
  function runLibrary(name) {
    if (LIBRARIES[name].loaded()) return;
    var stored = root.document.querySelector('script[data-vizorane-script="' + name + '"]:not([data-vizorane-ran])');
    if (!stored) return;
    // A copy that fails is not run again on every retry of the draw.
    stored.setAttribute("data-vizorane-ran", "");
    runSource(stored.textContent, LIBRARIES[name].flag);
  }

  vz.loadLibraries = function (gl) {
    runLibrary("echarts");
    if (gl && root.echarts) runLibrary("echarts-gl");
    return Boolean(root.echarts && (!gl || root.__vizoraneGL));
  };

  function waitFor(ready, then, otherwise) {
    var tries = 0;
    (function poll() {
      if (ready()) return then();
      tries += 1;
      if (tries > 100) return otherwise();
      setTimeout(poll, 50);
    })();
  }

  function enlarge(option, source) {
    var doc = root.document;
    var overlay = doc.createElement("div");
    overlay.className = "vizorane-popup";
    overlay.style.cssText = "position:fixed;inset:0;z-index:10000;background:rgba(0,0,0,0.45);" +
      "display:flex;align-items:center;justify-content:center;";
    var panel = doc.createElement("div");
    panel.style.cssText = "position:relative;width:90vw;height:85vh;background:#fff;border-radius:4px;";
    var close = doc.createElement("button");
    close.type = "button";
    close.textContent = "\u00d7";
    close.title = "Close";
    close.style.cssText = "position:absolute;top:4px;right:8px;z-index:2;border:none;background:none;" +
      "font-size:22px;cursor:pointer;";
    var area = doc.createElement("div");
    area.style.cssText = "position:absolute;inset:30px 10px 10px 10px;";
    panel.appendChild(close);
    panel.appendChild(area);
    overlay.appendChild(panel);
    doc.body.appendChild(overlay);
    var chart = root.echarts.init(area);
    var prepared = keepState(source, vz.prepare(option));
    chart.setOption(prepared);
    keepClickedSelected(chart);
    vz.fitRotatedLabels(chart, prepared, canvasMeasure());
    // A click answers as on the chart enlarged: the linked area beside that chart shows the
    // clicked item's chart, and the chart enlarged selects the clicked bar too, so that the
    // page agrees with itself once the enlarged view is closed.
    if (isObject(option.event) && option.event.event_id) linkClicks(chart, option, prepared, source);
    function dismiss() {
      chart.dispose();
      overlay.remove();
      doc.removeEventListener("keydown", onKey);
    }
    function onKey(event) { if (event.key === "Escape") dismiss(); }
    close.addEventListener("click", dismiss);
    overlay.addEventListener("click", function (event) { if (event.target === overlay) dismiss(); });
    doc.addEventListener("keydown", onKey);
  }

  function popupButton(box, option, chart) {
    var button = root.document.createElement("button");
    button.type = "button";
    button.className = "vizorane-enlarge";
    button.title = "Enlarge";
    button.textContent = "\u2922";
    button.style.cssText = "position:absolute;top:2px;right:2px;z-index:2;border:1px solid #ccc;" +
      "background:#fff;border-radius:3px;cursor:pointer;font-size:13px;line-height:16px;opacity:0.6;";
    button.addEventListener("click", function () { enlarge(option, chart); });
    box.appendChild(button);
  }

  /* Text lines one em high. The drawing library takes the height of a line of text from the
   * width of "\u56fd"; a page without CJK fonts measures a narrow stand-in glyph instead, and
   * labels stacked along a vertical axis then seem to clear each other while they overlap
   * (so neither its label thinning nor hideOverlap works there). Every other text is
   * measured by the page as before. Set once per page. */
  function measureLinesInEms() {
    var echarts = root.echarts;
    if (vz._linesInEms || !echarts || typeof echarts.setPlatformAPI !== "function") return;
    vz._linesInEms = true;
    var context = root.document.createElement("canvas").getContext("2d");
    echarts.setPlatformAPI({
      measureText: function (text, font) {
        context.font = font || "12px sans-serif";
        if (text !== "\u56fd") return context.measureText(text);
        var size = /(\d+(?:\.\d+)?)px/.exec(context.font);
        return { width: size ? parseFloat(size[1]) : 12 };
      }
    });
  }

  /* A chart that keeps one item selected (a series with selectedMode "single", such as a bar
   * chart whose clicked bar is shown beside it) keeps it selected when it is clicked again:
   * the selection marks what the linked area shows. */
  function keepClickedSelected(chart) {
    chart.on("selectchanged", function (event) {
      var payload = event && event.fromActionPayload;
      if (!event.isFromClick || event.fromAction !== "unselect" || !isObject(payload)) return;
      chart.dispatchAction({ type: "select", seriesIndex: payload.seriesIndex, dataType: payload.dataType,
                             dataIndexInside: payload.dataIndexInside });
    });
  }

  /* What the reader has changed on a drawn chart, written into the options it was drawn from
   * (in place, which it returns): the selected items (the bar whose linked chart is shown)
   * and the series the legend hides. A chart drawn again from those options, as after a
   * resize, then shows what it showed. */
  function keepState(chart, option) {
    var model = chart.getModel();
    if (!model) return option;
    asList(option.series).forEach(function (series, index) {
      var drawn = model.getSeriesByIndex(index);
      if (!isObject(series) || !series.selectedMode || !Array.isArray(series.data) || !drawn) return;
      var chosen = drawn.getSelectedDataIndices();
      series.data = series.data.map(function (item, position) {
        var entry = isObject(item) ? item : { value: item };
        entry.selected = chosen.indexOf(position) >= 0;
        return entry;
      });
    });
    var legend = asList(chart.getOption().legend)[0];
    if (isObject(option.legend) && isObject(legend) && isObject(legend.selected)) {
      option.legend.selected = legend.selected;
    }
    return option;
  }

  /* The first bar series on a category axis, as {index, key (its category axis: "xAxis" or
   * "yAxis"), axis}; null when there is none. */
  function categoryBars(option) {
    var found = null;
    asList(option.series).some(function (series, index) {
      if (!isObject(series) || series.type !== "bar" || !Array.isArray(series.data)) return false;
      ["xAxis", "yAxis"].some(function (key) {
        var axis = asList(option[key])[series[key + "Index"] || 0];
        if (isObject(axis) && axis.type === "category" && Array.isArray(axis.data)) {
          found = { index: index, key: key, axis: axis };
        }
        return Boolean(found);
      });
      return Boolean(found);
    });
    return found;
  }

  /* The bar of the category whose row (or column) holds a point of the grid: its name, value
   * and position in the series. Bars name their category in their value, beside their
   * length; a category without a bar gives null, as does a point outside the grid. */
  function barAt(chart, option, bars, point) {
    if (!chart.containPixel({ seriesIndex: bars.index }, point)) return null;
    var dimension = bars.key === "xAxis" ? 0 : 1;
    var position = Math.round(chart.convertFromPixel({ seriesIndex: bars.index }, point)[dimension]);
    var category = bars.axis.data[position];
    if (category === undefined) return null;
    var name = String(isObject(category) ? category.value : category);
    var data = option.series[bars.index].data;
    for (var index = 0; index < data.length; index += 1) {
      var value = isObject(data[index]) ? data[index].value : data[index];
      if (Array.isArray(value) && String(value[dimension]) === name) return { name: name, value: value, index: index };
    }
    return null;
  }

  /* Clicks on a chart whose options hold an "event" go to the kernel channel as the DOM event
   * "vizorane:click", with the clicked item's category. On bars along a category axis, a
   * click anywhere across a category's row (or column) counts as a click on its bar, which
   * it selects: a bar too short to hit (a feature of almost no importance) is reached too.
   * ``mirror``, when given, is another drawing of the same options whose bar is selected
   * along with this chart's. */
  function linkClicks(chart, option, prepared, mirror) {
    function send(name, value) {
      root.document.dispatchEvent(new root.CustomEvent("vizorane:click", {
        detail: { event_id: option.event.event_id, link_id: option.event.link_id, selected: name, value: value }
      }));
    }
    var bars = categoryBars(prepared);
    if (!bars) {
      chart.on("click", function (params) { send(params.name, params.value); });
      return;
    }
    chart.getZr().on("click", function (event) {
      var bar = barAt(chart, prepared, bars, [event.offsetX, event.offsetY]);
      if (!bar) return;
      if (prepared.series[bars.index].selectedMode) {
        [chart, mirror].forEach(function (target) {
          if (target && !target.isDisposed()) {
            target.dispatchAction({ type: "select", seriesIndex: bars.index, dataIndex: bar.index });
          }
        });
      }
      send(bar.name, bar.value);
    });
  }

  function emptyInto(target) {
    var previous = root.echarts.getInstanceByDom(target);
    if (previous) previous.dispose();
    while (target.firstChild) target.removeChild(target.firstChild);
  }

  function drawInto(holder, option) {
    measureLinesInEms();
    var target = holder;
    var link = option.link_id;
    if (typeof link === "string" && link) {
      var existing = root.document.getElementById(link);
      if (existing && existing !== holder) target = existing;
      else holder.id = link;
    }
    emptyInto(target);
    // The holder's own placeholder text goes when the chart draws elsewhere.
    if (target !== holder) emptyInto(holder);
    var size = isObject(option.figsize) ? option.figsize : {};
    var box = root.document.createElement("div");
    box.className = "vizorane-box";
    box.style.position = "relative";
    box.style.width = cssSize(size.width, DEFAULT_WIDTH);
    box.style.height = cssSize(size.height, DEFAULT_HEIGHT);
    // A fixed size ("auto_size" false) is kept where it fits; like any other it shrinks to a
    // narrower container instead of being cut off by it. It never grows.
    var fixed = option.auto_size === false;
    box.style.maxWidth = "100%";
    if (isObject(option.style)) {
      Object.keys(option.style).forEach(function (key) {
        box.style.setProperty(cssName(key), String(option.style[key]));
      });
    }
    var canvas = root.document.createElement("div");
    canvas.style.cssText = "position:absolute;inset:0;";
    box.appendChild(canvas);
    target.appendChild(box);
    var chart = root.echarts.init(canvas);
    var prepared = vz.prepare(option);
    var measure = canvasMeasure();
    chart.setOption(prepared);
    keepClickedSelected(chart);
    var fitted = vz.fitRotatedLabels(chart, prepared, measure);
    // A chart whose rotated labels leave too little of a grid grows until it has enough.
    for (var grown = 0; !fixed && grown < 4; grown += 1) {
      var lacking = shortfall(chart, fitted);
      if (lacking < 1) break;
      box.style.height = Math.ceil(box.getBoundingClientRect().height + 3 * lacking) + "px";
      chart.resize();
      chart.setOption(keepState(chart, prepared), true);
      fitted = vz.fitRotatedLabels(chart, prepared, measure);
    }
    if (!(isObject(option.toolbox) && option.toolbox.popup === false)) popupButton(box, option, chart);
    if (root.ResizeObserver) {
      new root.ResizeObserver(function () {
        chart.resize();
        if (fitted.length) {
          // Laid out afresh from the options asked for, with what the reader has changed.
          chart.setOption(keepState(chart, prepared), true);
          vz.fitRotatedLabels(chart, prepared, measure);
        } else {
          // In place: the axes' brushed ranges and the colour scale's handles stay as set.
          fitParallelNames(chart, prepared, measure);
        }
      }).observe(canvas);
    }
    // The kernel channel listens for the clicks; without it a click changes nothing.
    if (isObject(option.event) && option.event.event_id) linkClicks(chart, option, prepared);
    return chart;
  }

  /* Draw the chart whose holder element has this id; its options sit in "<id>-option". */
  vz.draw = function (holderId) {
    var doc = root.document;
    var holder = doc.getElementById(holderId);
    var source = doc.getElementById(holderId + "-option");
    if (!holder || !source) return;
    var option;
    try {
      option = JSON.parse(source.textContent);
    } catch (error) {
      holder.textContent = "vizorane: the chart options could not be read.";
      return;
    }
    var gl = vz.needsGL(option);
    waitFor(
      // The output carrying the libraries may come later in the page than this chart.
      function () { return vz.loadLibraries(gl); },
      function () {
        try {
          drawInto(holder, option);
        } catch (error) {
          holder.textContent = "vizorane: the chart could not be drawn (" + error + ").";
        }
      },
      function () {
        holder.textContent = "vizorane: the ECharts script is not loaded on this page; run the cell again.";
      }
    );
  };

  /* ---------------------------------------------------------------- image export */

  vz.textWidths = vz.textWidths || { regular: {}, bold: {} };

  vz.addTextWidths = function (table) {
    ["regular", "bold"].forEach(function (kind) {
      var known = vz.textWidths[kind];
      var extra = table[kind] || {};
      Object.keys(extra).forEach(function (ch) { known[ch] = extra[ch]; });
    });
    return true;
  };

  // Widths are stored per character at a 100 px font; unknown characters count as 0.6 em.
  function measureText(text, font) {
    text = text || "";
    font = font || "";
    var match = /(\d+(?:\.\d+)?)px/.exec(font);
    var size = match ? parseFloat(match[1]) : 12;
    var table = /bold|[6-9]00/.test(font) ? vz.textWidths.bold : vz.textWidths.regular;
    var width = 0;
    if (text === "\u56fd") return { width: size };  // the probe of a line's height: one em
    for (var i = 0; i < text.length; i += 1) {
      var known = table[text.charAt(i)];
      width += known === undefined ? 60 : known;
    }
    return { width: width * size / 100 };
  }

  vz.renderSVG = function (optionText, width, height) {
    var echarts = root.echarts;
    if (!vz._platformSet) {
      echarts.setPlatformAPI({ measureText: measureText });
      vz._platformSet = true;
    }
    var option = vz.prepare(JSON.parse(optionText));
    delete option.toolbox;
    option.animation = false;
    if (option.backgroundColor === undefined) option.backgroundColor = "#ffffff";
    var chart = echarts.init(null, null, { renderer: "svg", ssr: true, width: width, height: height });
    try {
      chart.setOption(option);
      vz.fitRotatedLabels(chart, option, measureText);
      return chart.renderToSVGString();
    } finally {
      chart.dispose();
    }
  };
})(typeof window !== "undefined" ? window : globalThis);
