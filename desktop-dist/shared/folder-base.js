// A page opened as ".../admin" (no slash) would resolve its relative files one folder
// up: a classic script in the head gives it its folder as base before they load.
(function () {
  var path = location.pathname;
  var last = path.slice(path.lastIndexOf('/') + 1);
  if (last.indexOf('.') === -1 && path.charAt(path.length - 1) !== '/') {
    var base = document.createElement('base');
    base.href = path + '/';
    document.head.appendChild(base);
  }
})();
