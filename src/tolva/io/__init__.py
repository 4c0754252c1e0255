"""Reading and writing: every input form and its checks (data.py), large files
in blocks (blocks.py), the report folder on disk (outfolder.py) and the demo's
data (synthetic.py). Readers hand over the model's `Lines`: imports the model
and the bottom layer."""
