"""Turns a Piper VITS voice (its .onnx and .onnx.json) into the folder sherpa-onnx's offline TTS loads.

    convert(source, target)

`source` holds exactly one Piper voice: <name>.onnx and <name>.onnx.json side by side, anywhere
below it. `target` receives:
    model.onnx   the voice's graph unchanged, with the metadata sherpa-onnx reads to pick its
                 Piper front end: model_type "vits", comment "piper", language, the espeak-ng
                 voice, has_espeak 1, n_speakers, sample_rate, add_blank 0 (Piper's front end
                 puts the pad between phonemes itself)
    tokens.txt   one "<phoneme> <id>" line per single-code-point phoneme of phoneme_id_map; the
                 space is written as the id alone, the way sherpa-onnx reads it back

The phonemes come from espeak-ng at run time: the loader is given espeak-ng's data folder
(Debian's espeak-ng-data package) beside this folder.
"""
import json
import pathlib

import onnx

# The keys sherpa-onnx reads from a VITS model and the values that make it run a Piper voice.
PIPER_COMMENT = "piper"


class ConvertError(Exception):
    pass


def find_voice(source: pathlib.Path):
    models = sorted(p for p in source.rglob("*.onnx") if p.is_file())
    if len(models) != 1:
        found = ", ".join(str(p.relative_to(source)) for p in models) or "none"
        raise ConvertError(f"{source} must hold exactly one Piper voice (.onnx), found: {found}")
    model = models[0]
    config = model.with_name(model.name + ".json")
    if not config.is_file():
        raise ConvertError(f"{model.name} has no {config.name} beside it")
    return model, config


def tokens_lines(phoneme_id_map):
    """The tokens.txt lines of a Piper phoneme_id_map, checked for what the Piper front end needs."""
    lines = []
    seen = {}
    for symbol, ids in phoneme_id_map.items():
        if symbol == "\n" or len(symbol) != 1:
            # The line break cannot be written as a token line, and sherpa-onnx takes one code
            # point per token: espeak-ng never hands it a longer one.
            continue
        if isinstance(ids, list):
            if not ids:
                raise ConvertError(f"phoneme {symbol!r} has no id")
            ids = ids[0]
        if not isinstance(ids, int) or ids < 0:
            raise ConvertError(f"phoneme {symbol!r} has the id {ids!r}, not a whole number")
        if symbol.isspace() and symbol != " ":
            continue  # tab and the like: a token line cannot carry them
        if symbol in seen:
            raise ConvertError(f"phoneme {symbol!r} is listed twice")
        seen[symbol] = ids
        lines.append(f"{ids}" if symbol == " " else f"{symbol} {ids}")
    for needed, role in (("_", "pad"), ("^", "start"), ("$", "end")):
        if needed not in seen:
            raise ConvertError(f"phoneme_id_map has no {needed!r} ({role}), which the Piper front end needs")
    return lines


def metadata(config):
    try:
        sample_rate = int(config["audio"]["sample_rate"])
        voice = config.get("espeak", {}).get("voice") or config["lang_code"]
        speakers = int(config["num_speakers"])
    except (KeyError, TypeError, ValueError) as e:
        raise ConvertError(f"the voice's .onnx.json lacks {e}") from None
    if config.get("phoneme_type", "espeak") != "espeak":
        raise ConvertError(f"phoneme_type {config['phoneme_type']!r}: only espeak-ng voices are supported")
    if sample_rate == 22500:  # a typo some Piper configs carry for 22050
        sample_rate = 22050
    language = config.get("language", {})
    return {
        "model_type": "vits",
        "comment": PIPER_COMMENT,
        "language": language.get("name_english") or language.get("family") or voice,
        "voice": voice,
        "version": 1,
        "has_espeak": 1,
        "n_speakers": speakers,
        "sample_rate": sample_rate,
        "add_blank": 0,
    }


def convert(source: pathlib.Path, target: pathlib.Path):
    model_path, config_path = find_voice(pathlib.Path(source))
    config = json.loads(config_path.read_text(encoding="utf-8"))
    if not isinstance(config.get("phoneme_id_map"), dict):
        raise ConvertError(f"{config_path.name} has no phoneme_id_map")
    lines = tokens_lines(config["phoneme_id_map"])
    meta = metadata(config)

    model = onnx.load(str(model_path))
    del model.metadata_props[:]
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    target = pathlib.Path(target)
    target.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(target / "model.onnx"))
    (target / "tokens.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
