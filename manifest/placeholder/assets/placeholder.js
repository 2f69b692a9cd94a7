// The overlay role shows nothing of its own: the window stays see-through.
if (location.hash === '#annotation') {
  document.body.classList.add('annotation');
  document.querySelector('h1').hidden = true;
}
