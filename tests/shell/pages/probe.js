window.linked = true;
