// The driver app's service worker (map tiles kept for offline use).
if ('serviceWorker' in navigator) {
  navigator.serviceWorker.register('sw.js', { type: 'module' }).catch((error) => {
    console.log('SW registration failed:', error);
  });
}
