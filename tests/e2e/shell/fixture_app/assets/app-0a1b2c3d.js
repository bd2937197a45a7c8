document.documentElement.dataset.module = "loaded";
