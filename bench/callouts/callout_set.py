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
