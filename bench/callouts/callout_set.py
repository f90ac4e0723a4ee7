"""Thirty short callouts a player hears in a match, per language: one to four words each, plain
words only (no numerals, names or abbreviations), so a reference has one spelling."""

CALLOUTS = {
    "en": [
        "Enemy behind you!", "Grenade!", "Reloading", "Cover me!", "Fall back!", "Need healing", "Watch out!",
        "Sniper on the roof", "Push now!", "Enemy spotted", "On my way", "Follow me", "Hold this position",
        "They are flanking", "Get down!", "Out of ammo", "Medic!", "Go to the left", "Behind the wall", "Nice shot!",
        "Help me!", "Retreat!", "Bomb planted", "Tank incoming", "Stay together", "Wait for me", "Drop it",
        "Enemy down", "Move up now!", "Good game",
    ],
    "de": [
        "Gegner hinter dir!", "Granate!", "Ich lade nach", "Gib mir Deckung!", "Zurückziehen!",
        "Ich brauche Heilung", "Pass auf!", "Scharfschütze auf dem Dach", "Jetzt angreifen!", "Gegner gesichtet",
        "Bin unterwegs", "Folgt mir", "Position halten", "Sie flankieren uns", "Runter!", "Keine Munition",
        "Sanitäter!", "Geh nach links", "Hinter der Mauer", "Guter Schuss!", "Hilf mir!", "Rückzug!",
        "Bombe gelegt", "Panzer kommt", "Bleibt zusammen", "Warte auf mich", "Lass es fallen", "Gegner erledigt",
        "Vorrücken!", "Gutes Spiel",
    ],
    "fr": [
        "Ennemi derrière toi !", "Grenade !", "Je recharge", "Couvre-moi !", "Repliez-vous !",
        "J'ai besoin de soins", "Attention !", "Sniper sur le toit", "On pousse maintenant !", "Ennemi repéré",
        "J'arrive", "Suivez-moi", "Tenez la position", "Ils nous contournent", "À terre !", "Plus de munitions",
        "Médecin !", "Va à gauche", "Derrière le mur", "Beau tir !", "Aide-moi !", "Retraite !", "Bombe posée",
        "Un char arrive", "Restez groupés", "Attends-moi", "Lâche ça", "Ennemi à terre", "Avancez !",
        "Bien joué",
    ],
    "es": [
        "¡Enemigo detrás de ti!", "¡Granada!", "Recargando", "¡Cúbreme!", "¡Retirada!", "Necesito curación",
        "¡Cuidado!", "Francotirador en el techo", "¡Empujad ahora!", "Enemigo a la vista", "Voy para allá",
        "Seguidme", "Mantened la posición", "Nos están flanqueando", "¡Al suelo!", "Sin munición", "¡Médico!",
        "Ve a la izquierda", "Detrás del muro", "¡Buen tiro!", "¡Ayúdame!", "¡Retroceded!", "Bomba plantada",
        "Viene un tanque", "Quedaos juntos", "Espérame", "Suéltalo", "Enemigo abatido", "¡Avanzad!",
        "Buena partida",
    ],
}

# Sentences a teammate says at once with a comma in them, where the speaker pauses for a breath
# but the sentence goes on: each is one line. The Piper voices speak them with their own pause at
# the comma.
COMMA_SENTENCES = [
    "Nice shot, that was a great play.",
    "I need ammo, please.",
    "Good game everyone, see you tomorrow.",
    "Watch the left flank, someone is coming.",
    "Fall back to the tower, we need to regroup.",
    "Wait for me, I am almost there.",
    "If you see the sniper, call it out.",
    "My shield is down, cover me.",
    "Stay close to the tank, it will protect us.",
    "Okay team, let us push together.",
    "When the bomb is planted, hold the site.",
    "Sorry guys, my connection dropped.",
]
