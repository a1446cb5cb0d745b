window.offlineLoaded = true;
