window.sharedLoaded = true;
