-- Links as their plain text: gropdf's pdfmark macros fail on some link targets that pandoc's ms writer emits.
function Link(el)
  return el.content
end
